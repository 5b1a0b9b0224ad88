/*
 * Exercises Protect and Unprotect on real files in a temporary folder, with a fresh key path, log
 * and protector for each test. Protect turns a password into the base64 text to store, and
 * Unprotect turns that text back into the password or an empty string. The key file links the two
 * calls, so the tests remove, change or block it between calls and then check both the result and
 * the lines logged. Tests that depend on that file skip where the host key is not used.
 */
#include "mail/password_protector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "mail/base64.h"
#include "testing/mail_test_support.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace mail_test;

class PasswordProtectorTest : public ::testing::Test {
 protected:
  std::string KeyPath() const { return m_folder.PathOf("qvrlbnemail.key"); }
  PasswordProtector& Protector() { return m_protector; }

  TempFolder m_folder;
  FaultyFileSystem m_files{DefaultFileSystem()};
  std::ostringstream m_log;
  // Declared last because members are constructed in order: it needs the path from m_folder, and
  // m_files and m_log, to exist first.
  PasswordProtector m_protector{m_files, KeyPath(), m_log};
};

TEST_F(PasswordProtectorTest, ASealedBlockHasTheDocumentedLayoutAndOpens) {
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  // These 16 bytes make a block of 5 + 24 + 16 + 16 = 61 bytes.
  const std::string password = "S3cret password!";
  const std::optional<std::string> stored = Protector().Protect(password);
  ASSERT_TRUE(stored);
  const std::optional<std::string> block = Base64DecodeText(*stored, 200);
  ASSERT_TRUE(block);
  // magic and version, 24-byte nonce, 16-byte MAC, the sealed bytes
  ASSERT_EQ(block->size(), 5u + 24u + 16u + password.size());
  EXPECT_EQ(block->substr(0, 5), std::string("QVPW\x01"));
  EXPECT_EQ(block->find(password), std::string::npos);
  EXPECT_EQ(Protector().Unprotect(*stored), password);
  EXPECT_EQ(m_log.str(), "");
}

// Protector and password are the same for both calls, so only the sealing itself can make the
// stored texts differ.
TEST_F(PasswordProtectorTest, EverySealUsesAFreshNonce) {
  const std::optional<std::string> first = Protector().Protect("same");
  const std::optional<std::string> second = Protector().Protect("same");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST_F(PasswordProtectorTest, TheKeyIsMadeOnFirstUseWithModeOwnerOnly) {
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  EXPECT_EQ(Protector().Protect(""), std::string());
  EXPECT_FALSE(fs::exists(KeyPath())) << "the empty password needs no key";
  ASSERT_TRUE(Protector().Protect("x"));
  EXPECT_EQ(ReadBytes(KeyPath()).size(), PasswordProtector::kKeyBytes);
  EXPECT_EQ(PermissionsOf(KeyPath()), kOwnerReadWrite);
  // The second password must reuse this key: a rewritten file would leave what was sealed for "x"
  // unable to open.
  const std::string key = ReadBytes(KeyPath());
  ASSERT_TRUE(Protector().Protect("y"));
  EXPECT_EQ(ReadBytes(KeyPath()), key);
}

// Base64 text that is no sealed block is read as a plain password of up to 63 bytes; what does not
// decode or is longer reads as empty. The short magic case has 8 bytes, fewer than the 45 that
// precede a sealed password, so it too counts as plain.
TEST_F(PasswordProtectorTest, StoredTextsThatAreNotSealedBlocks) {
  struct Case {
    const char* name;
    std::string stored;
    std::string password;
  };
  const std::string longest(63, 'p');
  const Case cases[] = {
      {"base64 of a plain password", Base64EncodeText("plain pw"), "plain pw"},
      {"63 plain bytes", Base64EncodeText(longest), longest},
      {"64 plain bytes", Base64EncodeText(longest + "p"), ""},
      {"white space inside", "cGxh aW4=\n", "plain"},
      {"empty", "", ""},
      {"not base64", "plain pw", ""},
      {"misplaced pad", "cG=xh", ""},
      {"not on a group boundary", "cGxha", ""},
      {"magic alone is too short for a block",
       Base64EncodeText(std::string("QVPW\x01") + "abc"),
       std::string("QVPW\x01") + "abc"},
      {"far too long", std::string(4000, 'A'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Protector().Unprotect(c.stored), c.password);
  }
  EXPECT_EQ(m_log.str(), "");
}

TEST_F(PasswordProtectorTest, APasswordLongerThanTheFieldIsNotSealed) {
  EXPECT_TRUE(Protector().Protect(std::string(63, 'p')));
  EXPECT_FALSE(Protector().Protect(std::string(64, 'p')));
}

TEST_F(PasswordProtectorTest, AMissingOrChangedKeyReadsEmptyAndSaysSoOnce) {
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  const std::optional<std::string> stored = Protector().Protect("hunter2hunter2");
  ASSERT_TRUE(stored);
  const std::string key = ReadBytes(KeyPath());

  struct Case {
    const char* name;
    std::string keyBytes;  // empty: no key file
    // The expected end of the log line; its start and the key path are checked separately.
    const char* line;
  };
  // The 32 bytes of "changed" have the length of a key, so the fault shows in opening the block;
  // the 5 bytes of "short" are no key at all.
  const Case cases[] = {
      {"missing", "",
       " is missing; the stored SMTP password reads as empty until it is "
       "saved again\n"},
      {"changed", std::string(32, 'k'),
       " (the key has changed); it reads as empty until it is saved again\n"},
      {"not a key", "short", " does not hold a key; the stored SMTP password "
                             "reads as empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round needs this too, since the Protect call above made the right key.
    fs::remove(KeyPath());
    if (!c.keyBytes.empty()) WriteBytes(KeyPath(), c.keyBytes);
    std::ostringstream log;
    // A new protector has reported nothing yet, so each case counts its own lines.
    PasswordProtector protector(m_files, KeyPath(), log);
    EXPECT_EQ(protector.Unprotect(*stored), "");
    // Fails the same way again, but must not add a second line.
    EXPECT_EQ(protector.Unprotect(*stored), "");
    const std::string text = log.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(KeyPath()), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("E-mail settings: ")) << text;
    EXPECT_TRUE(text.ends_with(c.line)) << text;
    EXPECT_EQ(text.find(*stored), std::string::npos) << "never the block";
    // The right key again: the password opens, and a later fault is told.
    WriteBytes(KeyPath(), key);
    // The same protector must look at the key file again here, not hold on to its earlier failure.
    EXPECT_EQ(protector.Unprotect(*stored), "hunter2hunter2");
    fs::remove(KeyPath());
    EXPECT_EQ(protector.Unprotect(*stored), "");
    const std::string after = log.str();
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << after;
  }
}

TEST_F(PasswordProtectorTest, AKeyThatCannotBeMadeOrUsedSealsNothing) {
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  m_files.FailAll(FileOperation::kWrite, KeyPath());
  EXPECT_FALSE(Protector().Protect("secret"));
  EXPECT_FALSE(fs::exists(KeyPath()));
  EXPECT_FALSE(Protector().Protect("secret"));
  // Comparing the whole log also shows that the second failure added nothing.
  EXPECT_EQ(m_log.str(), "E-mail settings: key file " + KeyPath() +
                             " cannot be created; the SMTP password is not "
                             "saved\n");
  // Writes work again from here, so the next refusal comes from the file's 9 bytes.
  m_files.Heal();
  WriteBytes(KeyPath(), "not a key");
  EXPECT_FALSE(Protector().Protect("secret"));
  EXPECT_EQ(ReadBytes(KeyPath()), "not a key") << "a key file is never replaced";
}

// Every protector racing to make the first key ends up with the one key
// that won: each one's sealed password opens under it.
TEST_F(PasswordProtectorTest, RacingFirstUsesEndWithOneKey) {
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  constexpr int kRacers = 8;
  // Sized before the threads start, so no element moves while each racer writes to its own index.
  std::vector<std::optional<std::string>> stored(kRacers);
  std::vector<std::ostringstream> logs(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      PasswordProtector protector(m_files, KeyPath(), logs[i]);
      stored[i] = protector.Protect("pw" + std::to_string(i));
    });
  }
  for (std::thread& racer : racers) racer.join();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_folder.Folder())) {
    names.insert(entry.path().filename().string());
  }
  // Racers that lost must not leave a temporary file behind either.
  EXPECT_EQ(names, std::set<std::string>{"qvrlbnemail.key"});
  for (int i = 0; i < kRacers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(stored[i]);
    // The fixture's protector uses the key now on disk, so a password sealed under a losing key
    // would fail here.
    EXPECT_EQ(Protector().Unprotect(*stored[i]), "pw" + std::to_string(i));
    EXPECT_EQ(logs[i].str(), "");
  }
}

}  // namespace
}  // namespace qv
