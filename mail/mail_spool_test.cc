#include "mail/mail_spool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/mail_test_support.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace mail_test;

MailMessage Message(const std::string& body, uint8_t level = 4) {
  MailMessage message;
  message.levelBit = level;
  message.subject = "subject of " + body;
  message.body = body;
  return message;
}

class MailSpoolTest : public ::testing::Test {
 protected:
  MailSpool MakeSpool(MailSpool::Limits limits = {}) {
    return MailSpool(m_files, m_folder.Folder(), [this](const std::string& line) {
      m_log += line + "\n";
    }, limits, [this] { return m_now; });
  }
  std::vector<std::string> Bodies(MailSpool& spool) {
    std::vector<std::string> bodies;
    while (std::optional<SpooledMail> mail = spool.Oldest()) {
      bodies.push_back(mail->message.body);
      spool.Remove(mail->name);
    }
    return bodies;
  }

  TempFolder m_folder;
  FaultyFileSystem m_files{DefaultFileSystem()};
  std::string m_log;
  int64_t m_now = 1'800'000'000;
};

TEST_F(MailSpoolTest, MailsAreKeptInOrderInPrivateFilesWrittenAtomically) {
  MailSpool spool = MakeSpool();
  for (const char* body : {"first", "second", "third"}) ASSERT_TRUE(spool.Add(Message(body)));
  EXPECT_EQ(spool.Names(), (std::vector<std::string>{"qvrlbnemail.spool.00000000000000000001",
                                                     "qvrlbnemail.spool.00000000000000000002",
                                                     "qvrlbnemail.spool.00000000000000000003"}));
  EXPECT_EQ(m_files.Count("WriteAtomically"), 3);
  EXPECT_EQ(m_files.Count("WriteWhole"), 0);
  for (const std::string& name : spool.Names()) {
    EXPECT_EQ(PermissionsOf(m_folder.PathOf(name)), kOwnerReadWrite) << name;
  }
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
    old.Remove(first->name);
  }
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("three")));
  EXPECT_EQ(spool.Names().back(), "qvrlbnemail.spool.00000000000000000003");
  EXPECT_EQ(Bodies(spool), (std::vector<std::string>{"two", "three"}));
}

TEST_F(MailSpoolTest, BeyondTheCountTheOldestGiveWayWithALine) {
  MailSpool spool = MakeSpool({3, std::chrono::hours(1)});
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
  m_now += 1801;
  EXPECT_EQ(Bodies(spool), std::vector<std::string>{"younger"});
  EXPECT_EQ(m_log,
            "E-mail spool: queued mail qvrlbnemail.spool.00000000000000000001 dropped (queued "
            "more than 3600 seconds ago)\n");
}

TEST_F(MailSpoolTest, FilesThatAreNotMailsAreDroppedOrLeftAlone) {
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("good")));
  m_folder.Write("qvrlbnemail.spool.00000000000000000000", "qvmail 1\nqueued 5\n");
  m_folder.Write("qvrlbnemail.spool.00000000000000000002.tmp", "half");
  m_folder.Write("qvrlbnemail.conf", "<root/>");
  EXPECT_EQ(Bodies(spool), std::vector<std::string>{"good"});
  EXPECT_EQ(m_log,
            "E-mail spool: queued mail qvrlbnemail.spool.00000000000000000000 dropped (not a "
            "queued mail)\n");
  EXPECT_EQ(m_folder.Names(), (std::vector<std::string>{
                                  "qvrlbnemail.conf", "qvrlbnemail.spool.00000000000000000002.tmp"}));
}

TEST_F(MailSpoolTest, AMailThatCannotBeWrittenIsLoggedAndNothingIsLeft) {
  MailSpool spool = MakeSpool();
  m_files.FailAll(FileOperation::kWrite, "", ENOSPC);
  EXPECT_FALSE(spool.Add(Message("lost")));
  EXPECT_NE(m_log.find("E-mail spool: an event mail cannot be queued: "), std::string::npos);
  EXPECT_EQ(m_folder.Names(), std::vector<std::string>{});
  m_files.Heal();
  ASSERT_TRUE(spool.Add(Message("kept")));
  EXPECT_EQ(Bodies(spool), std::vector<std::string>{"kept"});
}

TEST_F(MailSpoolTest, AMailThatCannotBeRemovedIsNotOfferedAgain) {
  MailSpool spool = MakeSpool();
  ASSERT_TRUE(spool.Add(Message("one")));
  ASSERT_TRUE(spool.Add(Message("two")));
  m_files.FailAll(FileOperation::kRemove, "");
  std::optional<SpooledMail> first = spool.Oldest();
  ASSERT_TRUE(first);
  spool.Remove(first->name);
  std::optional<SpooledMail> next = spool.Oldest();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->message.body, "two");
}

TEST(MailSpoolCodingTest, EncodedMailsDecodeWholeAndDamagedOnesDoNot) {
  MailMessage message;
  message.levelBit = 2;
  message.subject = "s\n";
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
  EXPECT_FALSE(MailSpool::Decode("qvmail 1\nqueued 1\nlevel 256\nsubject 0\nbody 0\n\n",
                                 &queuedAt, &decoded));
}

}  // namespace
}  // namespace qv
