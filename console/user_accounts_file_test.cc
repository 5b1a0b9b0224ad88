/*
 * Tests the accounts file class against a file system in memory, so the stored text can be
 * compared byte for byte and changed behind the object's back. Tests that need a password accepted
 * use the real argon2id hasher at low cost. Tests of how many checks run, and against which hash,
 * use a recording hasher that refuses every password. Several accounts objects on one file system
 * play the tool and the service: they share no state but the file, so what one sees of the other
 * must come from reading it.
 */
#include "console/user_accounts_file.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "console/argon2id_hasher.h"
#include "testing/faulty_file_system.h"
#include "testing/memory_file_system.h"
#include "testing/wait_until.h"

namespace qv {
namespace {

const std::string kPath = "/prog/qvrlbnusers.conf";

// The real hash at the smallest costs the library allows, so that tests
// hash quickly and still store what the program stores.
Argon2idHasher& FastHasher() {
  // Made at the first call and kept until the process ends, because an accounts object holds its
  // hasher by reference and must not outlive it.
  static Argon2idHasher hasher(crypto_pwhash_argon2id_OPSLIMIT_MIN,
                               crypto_pwhash_argon2id_MEMLIMIT_MIN);
  return hasher;
}

// A hasher that records what it is asked, and can hold the checks inside
// until the test lets them go, counting how many are inside at once.
class RecordingHasher : public PasswordHasher {
 public:
  // Computes no real hash. The text starts with the argon2id prefix so that the accounts file
  // accepts it when read back, and ends in the password's length and a running number, so two
  // hashes of the same password differ: "secret" hashed first ends in "6x1", hashed again in
  // "6x2".
  std::optional<std::string> Hash(std::string_view password) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++hashes;
    return std::string(Argon2idHasher::kPrefix) + "v=19$m=8,t=1,p=1$c2FsdA$" +
           std::to_string(password.size()) + "x" + std::to_string(hashes);
  }

  // Refuses every password, after recording the stored text it was asked about. While `holding` is
  // set the call does not return until Release, so a test that sets it must call Release before it
  // joins the checking threads.
  bool Matches(const std::string& stored, std::string_view) override {
    std::unique_lock<std::mutex> hold(m_mutex);
    checked.push_back(stored);
    ++inside;
    // Updated under the same lock as the increment, so no peak between two checks is missed.
    most = std::max(most, inside);
    m_changed.notify_all();
    // Waiting gives up the mutex. Without that a held check would block the next Matches, the Hash
    // that makes the dummy, and Inside, and the test could not see two checks inside together.
    // With `holding` clear the wait returns at once.
    m_changed.wait(hold, [this] { return !holding; });
    --inside;
    return false;
  }

  bool NeedsRehash(const std::string&) override { return false; }

  // The flag changes under the mutex, so a check has either not tested it yet or is already
  // waiting and gets the notification. Checks that arrive later pass straight through.
  void Release() {
    std::lock_guard<std::mutex> hold(m_mutex);
    holding = false;
    m_changed.notify_all();
  }

  int Inside() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return inside;
  }

  // The tests read `most`, `hashes` and `checked` without this mutex, which is correct only while
  // no other thread is checking: before the threads start or after they are joined.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool holding = false;  // the checks wait inside while this is set
  int inside = 0;
  int most = 0;
  int hashes = 0;
  std::vector<std::string> checked;  // the stored texts checked, in order
};

std::string Document(const std::string& users) { return "<users>" + users + "</users>"; }

// The values go in without XML escaping, so a "<" or "&" in them would change the structure of the
// document.
std::string User(const std::string& name, const std::string& hash) {
  return "<user><name>" + name + "</name><hash>" + hash + "</hash></user>";
}

// Each test gets its own fixture, and so an empty file system and log. Accounts objects made in a
// test body are destroyed before these members, which they refer to.
class UserAccountsFileTest : public ::testing::Test {
 protected:
  // The class cannot be copied or moved, so the object has to be returned as an unnamed temporary,
  // built directly in the caller's variable. Naming it first and then returning it would not
  // compile.
  UserAccountsFile MakeAccounts(FileSystem& files, PasswordHasher& hasher = FastHasher()) {
    return UserAccountsFile(files, kPath, hasher, m_log);
  }
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  std::vector<std::string> Names(UserAccountsFile& accounts) {
    std::vector<std::string> names;
    EXPECT_EQ(accounts.List(&names).change, AccountChange::kDone);
    return names;
  }

  MemoryFileSystem m_files;
  std::ostringstream m_log;
};

TEST(UserAccountsNameTest, NamesAreOneToThirtyTwoOfTheAllowedCharacters) {
  // The length limit is tried on both sides, 32 and 33. The bytes C3 A9 are one accented letter in
  // UTF-8, outside the allowed set. The last name is built with its length, 3, because without it
  // the string would end at the zero byte and be the valid name "a".
  const std::pair<std::string, bool> cases[] = {
      {"admin", true},
      {"A", true},
      {"a.b_c-d9", true},
      {std::string(32, 'x'), true},
      {"", false},
      {std::string(33, 'x'), false},
      {"a b", false},
      {"admin\n", false},
      {"a/b", false},
      {"a<b", false},
      {"\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UserAccountsFile::IsValidName(name), valid);
  }
  EXPECT_EQ(UserAccountsFile::PathIn("/var/lib/q/"), "/var/lib/q/qvrlbnusers.conf");
  EXPECT_EQ(UserAccountsFile::PathIn("/var/lib/q"), "/var/lib/q/qvrlbnusers.conf");
}

TEST_F(UserAccountsFileTest, AddChangeDeleteAndListAccounts) {
  UserAccountsFile accounts = MakeAccounts(m_files);
  // No file exists yet, which counts as no accounts and not as a failure; List succeeds with an
  // empty result.
  EXPECT_FALSE(accounts.HasAccounts());
  EXPECT_TRUE(Names(accounts).empty());
  EXPECT_EQ(accounts.Add("admin", "first secret").change, AccountChange::kDone);
  EXPECT_EQ(accounts.Add("bob", "bob's secret").change, AccountChange::kDone);
  EXPECT_EQ(Names(accounts), (std::vector<std::string>{"admin", "bob"}));
  EXPECT_EQ(m_files.ModeOf(kPath), kPrivateFileMode);
  EXPECT_TRUE(accounts.HasAccounts());
  EXPECT_TRUE(accounts.Verify("admin", "first secret"));
  EXPECT_FALSE(accounts.Verify("admin", "bob's secret"));
  // Names are compared exactly, so another case is another name.
  EXPECT_FALSE(accounts.Verify("Admin", "first secret"));
  EXPECT_TRUE(accounts.Verify("bob", "bob's secret"));

  // The file holds the names and their hashes, nothing else.
  const std::regex document(
      "<users>\n"
      "    <user>\n        <name>admin</name>\n        <hash>\\$argon2id\\$[^<]+</hash>\n"
      "    </user>\n"
      "    <user>\n        <name>bob</name>\n        <hash>\\$argon2id\\$[^<]+</hash>\n"
      "    </user>\n"
      "</users>\n");
  // regex_match must cover the whole text, so an extra element, or anything after the closing tag,
  // fails the test.
  EXPECT_TRUE(std::regex_match(m_files.FileText(kPath), document)) << m_files.FileText(kPath);
  // Both passwords contain the word "secret", so one search covers them.
  EXPECT_EQ(m_files.FileText(kPath).find("secret"), std::string::npos);

  // A new password: the old one no longer signs in, the stamp changes.
  const std::optional<std::string> stamp = accounts.CredentialStamp("admin");
  ASSERT_TRUE(stamp);
  // Asking twice gives the same stamp as long as the stored hash stays the same.
  EXPECT_EQ(accounts.CredentialStamp("admin"), stamp);
  EXPECT_NE(accounts.CredentialStamp("bob"), stamp);
  EXPECT_EQ(accounts.SetPassword("admin", "second secret").change, AccountChange::kDone);
  EXPECT_FALSE(accounts.Verify("admin", "first secret"));
  EXPECT_TRUE(accounts.Verify("admin", "second secret"));
  const std::optional<std::string> changed = accounts.CredentialStamp("admin");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, stamp);
  // The stamp must not carry the stored hash, whose text would show this marker.
  EXPECT_EQ(changed->find("argon2id"), std::string::npos);
  // Even the same password again gives a new stamp (a new salt).
  EXPECT_EQ(accounts.SetPassword("admin", "second secret").change, AccountChange::kDone);
  EXPECT_NE(accounts.CredentialStamp("admin"), changed);

  // Deleting: the account and its stamp are gone; without accounts the
  // console needs no sign-in.
  EXPECT_EQ(accounts.Remove("admin").change, AccountChange::kDone);
  EXPECT_EQ(accounts.CredentialStamp("admin"), std::nullopt);
  EXPECT_FALSE(accounts.Verify("admin", "second secret"));
  EXPECT_EQ(Names(accounts), std::vector<std::string>{"bob"});
  EXPECT_EQ(accounts.Remove("bob").change, AccountChange::kDone);
  // The file still exists here, with an empty users element; it is the lack of accounts that
  // counts, not the lack of a file.
  EXPECT_FALSE(accounts.HasAccounts());
  EXPECT_EQ(m_files.FileText(kPath), "<users />\n");
  // Ordinary changes, a missing file and an emptied one print nothing.
  EXPECT_EQ(m_log.str(), "");
}

TEST_F(UserAccountsFileTest, RefusedChangesLeaveTheFileAsItWas) {
  UserAccountsFile accounts = MakeAccounts(m_files);
  ASSERT_EQ(accounts.Add("admin", "secret").change, AccountChange::kDone);
  const std::string before = m_files.FileText(kPath);
  EXPECT_EQ(accounts.Add("admin", "other").change, AccountChange::kNameTaken);
  EXPECT_EQ(accounts.SetPassword("nobody", "other").change, AccountChange::kNoSuchAccount);
  EXPECT_EQ(accounts.Remove("nobody").change, AccountChange::kNoSuchAccount);
  EXPECT_EQ(m_files.FileText(kPath), before);

  FaultyFileSystem faulty(m_files);
  UserAccountsFile failing = MakeAccounts(faulty);
  // Only writing fails. Reading still reaches the same files in memory, so both changes below find
  // what they need and stop at the last step; otherwise removing "admin" would report a read
  // failure or a missing account.
  faulty.FailAll(FileOperation::kWrite, kPath, ENOSPC);
  const AccountOutcome outcome = failing.Add("bob", "secret");
  EXPECT_EQ(outcome.change, AccountChange::kFileNotWritten);
  EXPECT_EQ(outcome.cause, "WriteAtomically " + kPath + ": No space left on device");
  EXPECT_EQ(failing.Remove("admin").change, AccountChange::kFileNotWritten);
  EXPECT_EQ(m_files.FileText(kPath), before);
}

// The tool commands write the file while the service runs: the service's
// object sees each change at its next question.
TEST_F(UserAccountsFileTest, AChangedFileIsSeenWithoutARestart) {
  UserAccountsFile service = MakeAccounts(m_files);
  UserAccountsFile tool = MakeAccounts(m_files);
  // Asked before the file exists, so the service has already settled on "no accounts" and must
  // give that up at the next question.
  EXPECT_FALSE(service.HasAccounts());
  ASSERT_EQ(tool.Add("admin", "secret").change, AccountChange::kDone);
  EXPECT_TRUE(service.HasAccounts());
  EXPECT_TRUE(service.Verify("admin", "secret"));
  const std::optional<std::string> stamp = service.CredentialStamp("admin");
  ASSERT_TRUE(stamp);
  ASSERT_EQ(tool.SetPassword("admin", "new").change, AccountChange::kDone);
  EXPECT_NE(service.CredentialStamp("admin"), stamp);
  EXPECT_TRUE(service.Verify("admin", "new"));
  // An administrator's own edit counts the same.
  const std::optional<std::string> hash = FastHasher().Hash("edited");
  ASSERT_TRUE(hash);
  // Replaces the whole file with one that has no indentation or line breaks, a layout the tool
  // does not write but the reader accepts.
  m_files.AddFile(kPath, Document(User("carol", *hash)), kPrivateFileMode);
  EXPECT_EQ(service.CredentialStamp("admin"), std::nullopt);
  EXPECT_TRUE(service.Verify("carol", "edited"));
  // The file removed: no accounts.
  ASSERT_TRUE(m_files.Remove(kPath));
  EXPECT_FALSE(service.HasAccounts());
  EXPECT_FALSE(service.Verify("carol", "edited"));
}

// A file that cannot be read, or is damaged, locks the console: accounts
// count as existing and nobody signs in, until the file is mended.
TEST_F(UserAccountsFileTest, ADamagedFileFailsClosed) {
  const std::optional<std::string> hash = FastHasher().Hash("secret");
  ASSERT_TRUE(hash);
  // This account is valid and its password is the one tried below, so where a case contains it, a
  // refused sign-in shows that the whole file is rejected and not just the faulty entry.
  const std::string good = User("admin", *hash);
  // `cause` is the exact text expected both in brackets in the console line and in the outcome of
  // a refused change.
  struct Case {
    const char* what;
    std::string bytes;
    std::string cause;
  };
  // Users are numbered from 1, so a fault that follows the good account is reported for user 2.
  // The "too large" case adds kMaxFileBytes spaces to a valid document: it exceeds the limit by
  // the document's own length, and nothing but its size is wrong.
  const Case cases[] = {
      {"empty", "", "not XML: Error document empty. (line 1)"},
      {"not XML", "<users>" + good, "not XML: Error reading Element value. (line 1)"},
      {"zero byte", Document(good) + std::string(1, '\0'), "it holds a zero byte"},
      {"other root", "<root>" + good + "</root>", "its document element is not users"},
      {"two roots", Document(good) + Document(""), "its document element is not users"},
      {"text in users", "<users>x" + good + "</users>",
       "users holds something other than user elements"},
      {"other element", Document(good + "<admin/>"),
       "users holds something other than user elements"},
      {"bad name", Document(User("a b", *hash)), "user 1 has no valid name"},
      {"no name", Document(good + "<user><hash>" + *hash + "</hash></user>"),
       "user 2 has no valid name"},
      {"extra element", Document("<user><name>admin</name><hash>" + *hash +
                                 "</hash><password>secret</password></user>"),
       "user 1 has no valid name"},
      {"two names", Document("<user><name>admin</name><name>bob</name><hash>" + *hash +
                             "</hash></user>"),
       "user 1 has no valid name"},
      {"argon2i hash", Document(User("admin", "$argon2i$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA")),
       "user 1 (admin) has no argon2id hash"},
      {"plain password", Document(User("admin", "secret")),
       "user 1 (admin) has no argon2id hash"},
      {"markup in hash", Document("<user><name>admin</name><hash>$argon2id$<b/></hash></user>"),
       "user 1 (admin) has no argon2id hash"},
      {"listed twice", Document(good + good), "user 2 (admin) is listed twice"},
      {"too deep", [] {
         // With the root this opens 21 levels, well past 8. The elements are also left unclosed,
         // yet the depth is the cause expected.
         std::string text = "<users>";
         for (int i = 0; i < 20; ++i) text += "<user>";
         return text;
       }(), "elements nested deeper than 8"},
      {"too large", Document(good) + std::string(UserAccountsFile::kMaxFileBytes, ' '),
       "read " + kPath + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh file system and log for each case, so the line count below belongs to this case
    // alone.
    MemoryFileSystem files;
    files.AddFile(kPath, c.bytes, kPrivateFileMode);
    std::ostringstream log;
    UserAccountsFile accounts(files, kPath, FastHasher(), log);
    EXPECT_TRUE(accounts.HasAccounts());
    EXPECT_FALSE(accounts.Verify("admin", "secret"));
    EXPECT_EQ(accounts.CredentialStamp("admin"), std::nullopt);
    EXPECT_TRUE(accounts.HasAccounts());
    // One line for the whole time the file stays damaged.
    const std::string line = log.str();
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(line.rfind("Accounts file " + kPath + " cannot be read (", 0), 0u) << line;
    EXPECT_NE(line.find("(" + c.cause + ")"), std::string::npos) << line;
    EXPECT_NE(line.find("; until it is mended every console page asks for a sign-in and no "
                        "sign-in succeeds\n"),
              std::string::npos);
    // Two of the cases store the password itself in the file; the line may name the account but
    // must not repeat what stands beside it.
    EXPECT_EQ(line.find("secret"), std::string::npos);
    // The tool commands leave it alone.
    std::vector<std::string> names;
    EXPECT_EQ(accounts.List(&names).change, AccountChange::kFileUnreadable);
    const AccountOutcome added = accounts.Add("bob", "other");
    EXPECT_EQ(added.change, AccountChange::kFileUnreadable);
    EXPECT_EQ(added.cause, c.cause);
    EXPECT_EQ(accounts.Remove("admin").change, AccountChange::kFileUnreadable);
    EXPECT_EQ(files.FileText(kPath), c.bytes);
    // Mended, it reads again, and says so.
    files.AddFile(kPath, Document(good), kPrivateFileMode);
    // This question is what reads the mended file. The log then grows by exactly one line, though
    // no restart or other call announced the change.
    EXPECT_TRUE(accounts.Verify("admin", "secret"));
    EXPECT_EQ(log.str(), line + "Accounts file " + kPath + " reads again: 1 account\n");
  }
}

TEST_F(UserAccountsFileTest, AFileThatCannotBeReadFailsClosed) {
  FaultyFileSystem faulty(m_files);
  UserAccountsFile accounts = MakeAccounts(faulty);
  // Added while reading still works, so the file is valid and the refusals below come from the
  // failed read alone.
  ASSERT_EQ(accounts.Add("admin", "secret").change, AccountChange::kDone);
  faulty.FailAll(FileOperation::kRead, kPath, EACCES);
  EXPECT_TRUE(accounts.HasAccounts());
  EXPECT_FALSE(accounts.Verify("admin", "secret"));
  EXPECT_EQ(accounts.CredentialStamp("admin"), std::nullopt);
  // Compares the whole log: three questions met the failure, and one line was printed.
  EXPECT_EQ(m_log.str(), "Accounts file " + kPath + " cannot be read (ReadAll " + kPath +
                             ": Permission denied); until it is mended every console page "
                             "asks for a sign-in and no sign-in succeeds\n");
  const AccountOutcome added = accounts.Add("bob", "x");
  EXPECT_EQ(added.change, AccountChange::kFileUnreadable);
  EXPECT_EQ(added.cause, "ReadAll " + kPath + ": Permission denied");
  faulty.Heal();
  EXPECT_TRUE(accounts.Verify("admin", "secret"));
}

// A name without an account costs what a wrong password costs: one check,
// against a hash made the same way, and the same wait at the gate.
TEST_F(UserAccountsFileTest, AMissingNameIsCheckedLikeAWrongPassword) {
  RecordingHasher hasher;
  UserAccountsFile accounts = MakeAccounts(m_files, hasher);
  ASSERT_EQ(accounts.Add("admin", "secret").change, AccountChange::kDone);
  EXPECT_FALSE(accounts.Verify("admin", "wrong"));
  EXPECT_FALSE(accounts.Verify("nobody", "wrong"));
  EXPECT_FALSE(accounts.Verify("other", "secret"));
  EXPECT_FALSE(accounts.Verify("bad name!", "secret"));
  // Four attempts, four checks: even a name that is not valid reaches the hasher. The test stops
  // here if the count is wrong, because the lines below index into the list.
  ASSERT_EQ(hasher.checked.size(), 4u);
  const std::string& dummy = hasher.checked[1];
  EXPECT_NE(dummy, hasher.checked[0]);
  EXPECT_EQ(dummy.rfind(Argon2idHasher::kPrefix, 0), 0u);
  EXPECT_EQ(hasher.checked[2], dummy);
  EXPECT_EQ(hasher.checked[3], dummy);
  // The dummy hash is made once: one hash for the account, one for it.
  EXPECT_EQ(hasher.hashes, 2);
}

TEST_F(UserAccountsFileTest, ChecksRunAFewAtATimeAndOutsideTheLock) {
  RecordingHasher hasher;
  // Set before any thread starts. Add is not held up by it, since it calls Hash and not Matches.
  hasher.holding = true;
  UserAccountsFile accounts = MakeAccounts(m_files, hasher);
  ASSERT_EQ(accounts.Add("admin", "secret").change, AccountChange::kDone);
  std::vector<std::thread> checks;
  std::atomic<int> done{0};
  // The even numbers try the existing account and the odd ones a missing name, three each, so both
  // kinds must share the same gate.
  for (int i = 0; i < 6; ++i) {
    checks.emplace_back([&, i] {
      accounts.Verify(i % 2 == 0 ? "admin" : "nobody", "guess");
      ++done;
    });
  }
  // Two is the default for checks at once; the other four threads cannot enter the hasher until
  // one of these leaves.
  ASSERT_TRUE(WaitUntil([&] { return hasher.Inside() == 2; }));
  // While checks are held inside the hash, the other questions answer.
  EXPECT_TRUE(accounts.HasAccounts());
  EXPECT_TRUE(accounts.CredentialStamp("admin"));
  EXPECT_EQ(done.load(), 0);
  hasher.Release();
  // Joined before the recorder's fields are read, as they are read without its lock.
  for (std::thread& check : checks) check.join();
  EXPECT_EQ(hasher.most, 2);
  EXPECT_EQ(hasher.checked.size(), 6u);
}

TEST_F(UserAccountsFileTest, AHashOfOtherCostsAsksForANewOne) {
  UserAccountsFile cheap = MakeAccounts(m_files);
  ASSERT_EQ(cheap.Add("admin", "secret").change, AccountChange::kDone);
  // One step more in passes with the same memory, so a difference in a single cost must be enough
  // to ask for a new hash.
  Argon2idHasher dearer(crypto_pwhash_argon2id_OPSLIMIT_MIN + 1,
                        crypto_pwhash_argon2id_MEMLIMIT_MIN);
  UserAccountsFile accounts = MakeAccounts(m_files, dearer);
  EXPECT_TRUE(accounts.NeedsNewHash("admin"));
  EXPECT_FALSE(accounts.NeedsNewHash("nobody"));
  // An old hash still signs in; a new password gets the current costs.
  EXPECT_TRUE(accounts.Verify("admin", "secret"));
  // The same password again: what changes is the cost of the stored hash, which NeedsNewHash then
  // accepts.
  ASSERT_EQ(accounts.SetPassword("admin", "secret").change, AccountChange::kDone);
  EXPECT_FALSE(accounts.NeedsNewHash("admin"));
  EXPECT_TRUE(accounts.Verify("admin", "secret"));
}

}  // namespace
}  // namespace qv
