/*
 * Runs MailSpool against files on disk, with a file system whose calls can be made to fail, a log
 * kept as text and a clock moved by hand. The fixture's tests queue mails with Add, disturb the
 * queue with a fault, a planted file or a later time, and read it back with Oldest and Remove,
 * often through Bodies. The spool's names are checked before that drain, because it empties the
 * queue. The two coding tests at the end need no folder and pass bytes through Encode and Decode
 * alone.
 */
#include "mail/mail_spool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/mail_test_support.h"
#include "testing/faulty_file_system.h"
#include "testing/file_system_features.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace mail_test;

// The subject is derived from the body, so "first" gives "subject of first", and tests can tell
// mails apart by the body alone.
MailMessage Message(const std::string& body, uint8_t level = 4) {
  MailMessage message;
  message.levelBit = level;
  message.subject = "subject of " + body;
  message.body = body;
  return message;
}

// The fixture outlives the spools made from it: their callbacks hold `this`, and a second spool on
// the same folder meets the files the first one left.
class MailSpoolTest : public ::testing::Test {
 protected:
  // The log callback ends each line with a newline, as the expected texts do. The clock callback
  // reads m_now whenever it is called, so a test ages queued mails by raising m_now after the
  // spool is made.
  MailSpool MakeSpool(MailSpool::Limits limits = {}) {
    return MailSpool(m_files, m_folder.Folder(), [this](const std::string& line) {
      m_log += line + "\n";
    }, limits, [this] { return m_now; });
  }
  // Drains the spool: each mail is removed before the next Oldest call, so the loop moves on.
  // Mails the spool drops on the way show up in m_log, not in the result.
  std::vector<std::string> Bodies(MailSpool& spool) {
    std::vector<std::string> bodies;
    while (std::optional<SpooledMail> mail = spool.Oldest()) {
      bodies.push_back(mail->message.body);
      spool.Remove(mail->name);
    }
    return bodies;
  }

  // `seconds` counts from the Unix epoch, as m_now does. file_clock may have another epoch, so the
  // time is converted, not its bare number reused.
  void SetModified(const std::string& name, int64_t seconds) {
    using std::chrono::file_clock;
    const auto at = std::chrono::sys_seconds(std::chrono::seconds(seconds));
    std::filesystem::last_write_time(m_folder.PathOf(name), file_clock::from_sys(at));
  }

  TempFolder m_folder;
  FaultyFileSystem m_files{DefaultFileSystem()};
  std::string m_log;
  int64_t m_now = 1'800'000'000;
};

TEST_F(MailSpoolTest, MailsAreKeptInOrderInPrivateFilesCreatedExclusively) {
  MailSpool spool = MakeSpool();
  for (const char* body : {"first", "second", "third"}) ASSERT_TRUE(spool.Add(Message(body)));
  EXPECT_EQ(spool.Names(), (std::vector<std::string>{"qvrlbnemail.spool.00000000000000000001",
                                                     "qvrlbnemail.spool.00000000000000000002",
                                                     "qvrlbnemail.spool.00000000000000000003"}));
  // One exclusive creation for each of the three mails and none of the replacing writes: queuing
  // must not overwrite a file that is already there.
  EXPECT_EQ(m_files.Count("CreateExclusively"), 3);
  EXPECT_EQ(m_files.Count("WriteAtomically"), 0);
  EXPECT_EQ(m_files.Count("WriteWhole"), 0);
  if (PermissionBitsAreKept()) {
    for (const std::string& name : spool.Names()) {
      EXPECT_EQ(PermissionsOf(m_folder.PathOf(name)), kOwnerReadWrite) << name;
    }
  }
  // The header gives byte counts, 16 for "subject of first" and 5 for "first", so the two texts
  // can stand side by side after the blank line. Message sets no controller, and no controller
  // line is written.
  EXPECT_EQ(ReadBytes(m_folder.PathOf("qvrlbnemail.spool.00000000000000000001")),
            "qvmail 1\nqueued 1800000000\nlevel 4\nsubject 16\nbody 5\n\nsubject of firstfirst");
  EXPECT_EQ(Bodies(spool), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(m_folder.Names(), std::vector<std::string>{});
  EXPECT_EQ(m_log, "");
}

TEST_F(MailSpoolTest, ANewSpoolOnTheSameFolderGoesOnWhereTheOldOneStopped) {
  {
    MailSpool old = MakeSpool();
    ASSERT_TRUE(old.Add(Message("one")));
    ASSERT_TRUE(old.Add(Message("two")));
    std::optional<SpooledMail> first = old.Oldest();
    ASSERT_TRUE(first);
    // Only the file numbered 2 is left for the next spool, so "three" gets number 3 and the freed
    // number 1 is not used again.
    old.Remove(first->name);
  }
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("three")));
  EXPECT_EQ(spool.Names().back(), "qvrlbnemail.spool.00000000000000000003");
  EXPECT_EQ(Bodies(spool), (std::vector<std::string>{"two", "three"}));
}

TEST_F(MailSpoolTest, BeyondTheCountTheOldestGiveWayWithALine) {
  MailSpool spool = MakeSpool({3, std::chrono::hours(1)});
  // The bound is applied during Add: the fourth mail pushes out number 1 and the fifth number 2,
  // each with its own line.
  for (const char* body : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(spool.Add(Message(body)));
  EXPECT_EQ(m_log,
            "E-mail spool: queued mail qvrlbnemail.spool.00000000000000000001 dropped (more "
            "than 3 mails queued)\n"
            "E-mail spool: queued mail qvrlbnemail.spool.00000000000000000002 dropped (more "
            "than 3 mails queued)\n");
  EXPECT_EQ(Bodies(spool), (std::vector<std::string>{"c", "d", "e"}));
}

TEST_F(MailSpoolTest, MailsPastTheAgeBoundAreDroppedWithALine) {
  MailSpool spool = MakeSpool({10, std::chrono::hours(1)});
  ASSERT_TRUE(spool.Add(Message("old")));
  m_now += 1800;
  ASSERT_TRUE(spool.Add(Message("younger")));
  // "old" is now 1800 + 1801 = 3601 seconds old, one past the hour, and "younger" only 1801. No
  // Add follows, so the drop happens while Bodies reads.
  m_now += 1801;
  EXPECT_EQ(Bodies(spool), std::vector<std::string>{"younger"});
  EXPECT_EQ(m_log,
            "E-mail spool: queued mail qvrlbnemail.spool.00000000000000000001 dropped (queued "
            "more than 3600 seconds ago)\n");
}

TEST_F(MailSpoolTest, FilesThatAreNotMailsAreDroppedOrLeftAlone) {
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("good")));
  // Number 0 sorts ahead of the good mail, so this file is met first. It breaks off after the
  // queued line and must not block the mail behind it.
  m_folder.Write("qvrlbnemail.spool.00000000000000000000", "qvmail 1\nqueued 5\n");
  m_folder.Write("qvrlbnemail.spool.00000000000000000002.tmp-fresh", "half");
  SetModified("qvrlbnemail.spool.00000000000000000002.tmp-fresh", m_now - 3600);
  m_folder.Write("qvrlbnemail.spool.00000000000000000003.tmp-stale", "half");
  // One second more than a day, and the file is removed; the hour-old one above stays, as it could
  // still belong to a write in progress.
  SetModified("qvrlbnemail.spool.00000000000000000003.tmp-stale", m_now - 86401);
  m_folder.Write("qvrlbnemail.conf.tmp-stale", "<root/>");
  // Just as old as the stale spool file, but without the spool's prefix, so the clean-up must pass
  // it by.
  SetModified("qvrlbnemail.conf.tmp-stale", m_now - 86401);
  m_folder.Write("qvrlbnemail.conf", "<root/>");
  EXPECT_EQ(Bodies(spool), std::vector<std::string>{"good"});
  EXPECT_EQ(m_log,
            "E-mail spool: removed the temporary file "
            "qvrlbnemail.spool.00000000000000000003.tmp-stale that a crash left\n"
            "E-mail spool: queued mail qvrlbnemail.spool.00000000000000000000 dropped (not a "
            "queued mail)\n");
  EXPECT_EQ(m_folder.Names(),
            (std::vector<std::string>{"qvrlbnemail.conf", "qvrlbnemail.conf.tmp-stale",
                                      "qvrlbnemail.spool.00000000000000000002.tmp-fresh"}));
}

TEST_F(MailSpoolTest, AFileLargerThanAnyMailIsSetAsideUnread) {
  MailSpool spool = MakeSpool();
  m_folder.Write("qvrlbnemail.spool.00000000000000000001",
                 std::string(MailSpool::kMaxFileBytes + 1, 'x'));
  // The oversized file already holds number 1, so this mail is queued behind it and must still be
  // reached once that file is dropped.
  ASSERT_TRUE(spool.Add(Message("after")));
  EXPECT_EQ(Bodies(spool), std::vector<std::string>{"after"});
  EXPECT_EQ(m_log,
            "E-mail spool: queued mail qvrlbnemail.spool.00000000000000000001 dropped (larger "
            "than 1048576 bytes, not read)\n");
}

// A file named at the largest number (or beyond what 64 bits hold) is never
// replaced: the queue is numbered again from 1, in its order, and goes on.
TEST_F(MailSpoolTest, AFileAtTheLargestNumberMakesTheQueueNumberedAgainAndNothingIsReplaced) {
  // The first value is 2^64 - 2. The second has 20 digits like a normal name but is more than 64
  // bits can hold.
  for (const char* largest : {"18446744073709551614", "99999999999999999999"}) {
    SCOPED_TRACE(largest);
    MailSpool spool = MakeSpool();
    ASSERT_TRUE(spool.Add(Message("first")));
    m_folder.Write(std::string(MailSpool::kPrefix) + largest,
                   MailSpool::Encode(m_now, Message("planted")));
    ASSERT_TRUE(spool.Add(Message("second")));
    ASSERT_TRUE(spool.Add(Message("third")));
    // "first" stays at 1, the planted file moves from its huge number to 2, and the later mails
    // get 3 and 4. Four names and four bodies show that none was overwritten.
    EXPECT_EQ(spool.Names(), (std::vector<std::string>{"qvrlbnemail.spool.00000000000000000001",
                                                       "qvrlbnemail.spool.00000000000000000002",
                                                       "qvrlbnemail.spool.00000000000000000003",
                                                       "qvrlbnemail.spool.00000000000000000004"}));
    EXPECT_EQ(Bodies(spool), (std::vector<std::string>{"first", "planted", "second", "third"}));
    EXPECT_NE(m_log.find("numbered again from 1"), std::string::npos);
    m_log.clear();
  }
}

TEST_F(MailSpoolTest, ANameTakenSinceTheListingIsPassedOverNotReplaced) {
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("first")));
  // Made between the spool's listing and its creation of the next name.
  m_files.FailNth(FileOperation::kWrite, m_folder.PathOf("qvrlbnemail.spool.00000000000000000002"),
                  1, EEXIST);
  ASSERT_TRUE(spool.Add(Message("second")));
  EXPECT_EQ(spool.Names().back(), "qvrlbnemail.spool.00000000000000000003");
  EXPECT_EQ(Bodies(spool), (std::vector<std::string>{"first", "second"}));
}

// No descriptors, a full disk: the mails wait in memory, in order, and go to
// the spool as soon as it can be written; beyond the bound the oldest go.
TEST_F(MailSpoolTest, MailsThatCannotBeWrittenWaitInMemoryAndAreWrittenInOrderLater) {
  MailSpool::Limits limits;
  limits.maxHeld = 2;
  MailSpool spool = MakeSpool(limits);
  ASSERT_TRUE(spool.Add(Message("on disk")));
  m_files.FailAll(FileOperation::kWrite, "", ENOSPC);
  EXPECT_FALSE(spool.Add(Message("lost")));
  EXPECT_NE(m_log.find("E-mail spool: an event mail cannot be queued: "), std::string::npos);
  EXPECT_NE(m_log.find("No space left on device; held in memory until it can be written\n"),
            std::string::npos);
  EXPECT_FALSE(spool.Add(Message("held 1")));
  // "lost" and "held 1" already fill the bound of 2, so this third mail makes the oldest, "lost",
  // go.
  EXPECT_FALSE(spool.Add(Message("held 2")));
  EXPECT_NE(m_log.find("E-mail spool: more than 2 mails held in memory; the oldest of them "
                       "given up\n"),
            std::string::npos);
  EXPECT_EQ(spool.HeldCount(), 2u);
  EXPECT_FALSE(spool.WriteHeld());
  EXPECT_EQ(spool.Names().size(), 1u) << "nothing half-written is left";
  m_files.Heal();
  m_log.clear();
  // Add has to write the held mails before its own, or "new" would get a lower number than "held
  // 1" and be read ahead of it.
  ASSERT_TRUE(spool.Add(Message("new")));
  EXPECT_EQ(m_log, "E-mail spool: 2 mail(s) held in memory written to the spool, 0 still held\n");
  EXPECT_EQ(Bodies(spool), (std::vector<std::string>{"on disk", "held 1", "held 2", "new"}));
}

// A listing or a read that fails for now (no descriptors) is a failure with
// its cause, never an empty queue, and the mail is kept.
TEST_F(MailSpoolTest, AFailedListingOrReadIsAFailureWithItsCause) {
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("kept")));
  std::string failure;
  // This fault hits one listing and the next one a single read, so the third Oldest call succeeds
  // on the same, untouched file.
  m_files.FailNth(FileOperation::kList, "", 1, EMFILE);
  EXPECT_FALSE(spool.Oldest(&failure));
  EXPECT_NE(failure.find("the spool cannot be listed: "), std::string::npos) << failure;
  EXPECT_NE(failure.find("Too many open files"), std::string::npos) << failure;
  m_files.FailNth(FileOperation::kRead, "", 1, EMFILE);
  EXPECT_FALSE(spool.Oldest(&failure));
  EXPECT_NE(failure.find("queued mail qvrlbnemail.spool.00000000000000000001 cannot be read: "),
            std::string::npos)
      << failure;
  std::optional<SpooledMail> mail = spool.Oldest(&failure);
  ASSERT_TRUE(mail);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(mail->message.body, "kept");
  EXPECT_EQ(m_log, "");
}

TEST_F(MailSpoolTest, AMailThatCannotBeRemovedIsNotOfferedAgain) {
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("one")));
  ASSERT_TRUE(spool.Add(Message("two")));
  m_files.FailAll(FileOperation::kRemove, "");
  std::optional<SpooledMail> first = spool.Oldest();
  ASSERT_TRUE(first);
  spool.Remove(first->name);
  // The file of "one" is still on disk, so the spool must remember the name itself; otherwise the
  // caller would be handed the same mail again.
  std::optional<SpooledMail> next = spool.Oldest();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->message.body, "two");
}

TEST(MailSpoolCodingTest, EncodedMailsDecodeWholeAndDamagedOnesDoNot) {
  MailMessage message;
  message.levelBit = 2;
  message.subject = "s\n";
  // The explicit length carries the text past its embedded NUL: 13 written characters and the
  // literal's closing NUL make 14. Line ends and NULs must come back unchanged, which works
  // because the header's byte counts mark where each text stops.
  message.body = std::string("line\r\n.\r\n\0end", 14);
  const std::string bytes = MailSpool::Encode(42, message);
  int64_t queuedAt = 0;
  MailMessage decoded;
  ASSERT_TRUE(MailSpool::Decode(bytes, &queuedAt, &decoded));
  EXPECT_EQ(queuedAt, 42);
  EXPECT_EQ(decoded.levelBit, 2);
  EXPECT_EQ(decoded.subject, message.subject);
  EXPECT_EQ(decoded.body, message.body);
  // Every shorter file (a torn write) and a longer one are refused.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(MailSpool::Decode(bytes.substr(0, length), &queuedAt, &decoded));
  }
  EXPECT_FALSE(MailSpool::Decode(bytes + "x", &queuedAt, &decoded));
  // 256 is one more than a byte can hold. The rest is well formed, so the level alone gets the
  // file refused.
  EXPECT_FALSE(MailSpool::Decode("qvmail 1\nqueued 1\nlevel 256\nsubject 0\nbody 0\n\n",
                                 &queuedAt, &decoded));
}

TEST(MailSpoolCodingTest, TheControllerIsKeptAndOlderFilesWithoutItStillDecode) {
  MailMessage message;
  message.levelBit = 4;
  message.controller = 3;
  message.subject = "s";
  message.body = "b";
  const std::string bytes = MailSpool::Encode(7, message);
  EXPECT_NE(bytes.find("\ncontroller 3\n"), std::string::npos);
  int64_t queuedAt = 0;
  MailMessage decoded;
  ASSERT_TRUE(MailSpool::Decode(bytes, &queuedAt, &decoded));
  EXPECT_EQ(decoded.controller, 3u);
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(MailSpool::Decode(bytes.substr(0, length), &queuedAt, &decoded));
  }
  // As an earlier version queued it.
  decoded.controller = 9;
  ASSERT_TRUE(MailSpool::Decode("qvmail 1\nqueued 1\nlevel 2\nsubject 1\nbody 1\n\nsb",
                                &queuedAt, &decoded));
  // Decode sets the field even when the line is absent; the 9 put there before the call must not
  // remain.
  EXPECT_EQ(decoded.controller, 0u);
  EXPECT_EQ(decoded.body, "b");
  // 4294967296 is 2^32. Cut to 32 bits it would become 0, the value of a file without the line, so
  // it must be refused.
  EXPECT_FALSE(MailSpool::Decode(
      "qvmail 1\nqueued 1\nlevel 2\ncontroller 4294967296\nsubject 1\nbody 1\n\nsb",
      &queuedAt, &decoded));
}

}  // namespace
}  // namespace qv
