/*
 * Tests the settings side of the notifier on real files in a temporary folder: saving and reading
 * back a password, adding and deleting a recipient, and joining folder and file names. The mail
 * thread is never started here, so nothing is sent. Each operation goes through the file, which is
 * why a change shows in the next read.
 */
#include "mail/mail_notifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <sstream>
#include <thread>

#include "testing/mail_test_support.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace mail_test;

// Fields not set here keep their defaults. The copy is unchecked, so the password must fit the
// field.
SmtpSettings WithPassword(const std::string& password) {
  SmtpSettings settings;
  std::strcpy(settings.szSMTPServer, "mail.example.org");
  std::strcpy(settings.szPassword, password.c_str());
  return settings;
}

// Two notifiers (two processes of the service, say) saving a password at the
// same moment over a folder without a key: one key is made, and each one's
// password opens under it.
TEST(MailNotifierTest, TwoNotifiersRacingToMakeTheKeyEndWithOne) {
  if (!PasswordProtector::SealsWithHostKey()) GTEST_SKIP() << kNoHostKey;
  TempFolder folder;
  const std::string keyPath = folder.PathOf("qvrlbnemail.key");
  // The outcome depends on timing, so the race is run many times. The key is removed before each
  // round, while the two settings files stay and are saved again under the new key.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove(keyPath);
    std::ostringstream logs[2];
    MailNotifier first(DefaultFileSystem(), folder.Folder(), logs[0]);
    MailNotifier second(DefaultFileSystem(), folder.Folder(), logs[1]);
    MailNotifier* notifiers[2] = {&first, &second};
    std::latch start(2);
    bool saved[2] = {};
    std::thread racers[2];
    for (int i = 0; i < 2; ++i) {
      notifiers[i]->SetFilePath(folder.PathOf("mail" + std::to_string(i) + ".conf"));
      racers[i] = std::thread([&, i] {
        // Holds each thread until both have arrived, so that the two saves overlap as closely as
        // possible.
        start.arrive_and_wait();
        saved[i] = notifiers[i]->SaveSmtpSettings(
            WithPassword("password " + std::to_string(i)));
      });
    }
    for (std::thread& racer : racers) racer.join();
    const std::string key = ReadBytes(keyPath);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(PermissionsOf(keyPath), kOwnerReadWrite);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(saved[i]);
      SmtpSettings settings;
      // Had a notifier sealed its password under a key that was then replaced, the text read back
      // here would differ.
      ASSERT_TRUE(notifiers[i]->LoadSmtpSettings(&settings));
      EXPECT_STREQ(settings.szPassword, ("password " + std::to_string(i)).c_str());
      EXPECT_EQ(logs[i].str(), "");
    }
    EXPECT_EQ(ReadBytes(keyPath), key);
  }
  // Any other name would be a leftover from writing the key or the settings.
  for (const auto& entry : fs::directory_iterator(folder.Folder())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "qvrlbnemail.key" || name == "mail0.conf" ||
                name == "mail1.conf")
        << "left behind: " << name;
  }
}

TEST(MailNotifierTest, AChangeIsSeenByTheNextRead) {
  TempFolder folder;
  std::ostringstream log;
  MailNotifier notifier(DefaultFileSystem(), folder.Folder(), log);
  notifier.SetFilePath(
      MailSettingsFile::PathIn(folder.Folder(), MailSettingsFile::kFileName));
  MailRecipient recipient;
  std::strcpy(recipient.szMailAddress, "ops@example.org");
  recipient.byLevel = 4;
  std::vector<MailRecipient> recipients;
  // False because the file does not exist yet; the first AddRecipient creates it.
  EXPECT_FALSE(notifier.ListRecipients(&recipients));
  ASSERT_TRUE(notifier.AddRecipient(recipient));
  ASSERT_TRUE(notifier.ListRecipients(&recipients));
  ASSERT_EQ(recipients.size(), 1u);
  EXPECT_STREQ(recipients[0].szMailAddress, "ops@example.org");
  EXPECT_TRUE(fs::exists(folder.PathOf("qvrlbnemail.conf")));
  ASSERT_TRUE(notifier.DeleteRecipient("ops@example.org"));
  recipients.clear();
  // A list without recipients also reads as false, although the file is still there.
  EXPECT_FALSE(notifier.ListRecipients(&recipients));
}

TEST(MailNotifierTest, PathsInAFolderWithOrWithoutItsSlash) {
  EXPECT_EQ(MailSettingsFile::PathIn("/opt/qv/", "qvrlbnemail.conf"),
            "/opt/qv/qvrlbnemail.conf");
  EXPECT_EQ(MailSettingsFile::PathIn("/opt/qv", "qvrlbnemail.key"),
            "/opt/qv/qvrlbnemail.key");
  EXPECT_EQ(MailSettingsFile::PathIn("", "qvrlbnemail.key"), "qvrlbnemail.key");
}

}  // namespace
}  // namespace qv
