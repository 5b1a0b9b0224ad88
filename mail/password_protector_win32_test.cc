/*
 * Checks the protection on Windows, where the system seals the password and a host key block is
 * recognised only to be refused. Most tests pass a stored text through Unprotect and compare both
 * the password and the log, because a refusal reads as empty and is logged once until a password
 * opens again. The last test takes the same path through MailSettingsFile, from loading a
 * carried-over file to saving and loading a new password.
 */
#include "mail/password_protector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "mail/base64.h"
#include "mail/mail_settings_file.h"
#include "platform/machine_data_protection.h"
#include "testing/mail_test_support.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace mail_test;

// Holds the whole line with its line end, so comparing it with the log also shows how often it was
// written.
constexpr char kLinuxBlockLine[] =
    "E-mail settings: the stored SMTP password was sealed by the Linux program and does not "
    "open on Windows; it reads as empty until it is saved again\n";

// The stored text of a block as the Linux program seals it: magic and
// version, nonce, MAC, the sealed password.
std::string LinuxSealedText(std::size_t passwordBytes) {
  // The filler is no real seal, which is enough because OpenSealed refuses such a block by its
  // form without trying to open it. For 8 password bytes the block has 5 + 24 + 16 + 8 = 53 bytes.
  return Base64EncodeText(std::string("QVPW\x01", 5) + std::string(24, 'n') +
                          std::string(16, 'm') + std::string(passwordBytes, 's'));
}

std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class PasswordProtectorWin32Test : public ::testing::Test {
 protected:
  TempFolder m_folder;
  std::ostringstream m_log;
  PasswordProtector m_protector{DefaultFileSystem(), m_folder.PathOf("qvrlbnemail.key"), m_log};
};

TEST_F(PasswordProtectorWin32Test, TheSystemProtectsThePasswordAndNoKeyFileIsMade) {
  EXPECT_FALSE(PasswordProtector::SealsWithHostKey());
  for (const std::string& password : {std::string("S3cret password!"), std::string(63, 'p')}) {
    SCOPED_TRACE(password);
    const std::optional<std::string> stored = m_protector.Protect(password);
    ASSERT_TRUE(stored);
    // The bound lies above the 2048 bytes of MaxBlockBytes.
    const std::optional<std::string> block = Base64DecodeText(*stored, 4096);
    ASSERT_TRUE(block);
    EXPECT_TRUE(StartsLikeMachineBlock(*block));
    EXPECT_EQ(block->find(password), std::string::npos) << "not in the clear";
    EXPECT_EQ(m_protector.Unprotect(*stored), password);
  }
  // The protector was given a key path, but must leave the folder empty.
  EXPECT_EQ(m_folder.Names(), std::vector<std::string>{});
  EXPECT_EQ(m_log.str(), "");
}

// A settings file carried over from a Linux host: its sealed password never
// reads as bytes of the block, and the administrator is told once.
TEST_F(PasswordProtectorWin32Test, ABlockSealedByTheLinuxProgramIsRefusedWithOneLine) {
  // Blocks of 46, 62 and 108 bytes are refused alike, and the three refusals share one line.
  for (std::size_t bytes : {1u, 17u, 63u}) {
    EXPECT_EQ(m_protector.Unprotect(LinuxSealedText(bytes)), "");
  }
  EXPECT_EQ(m_log.str(), kLinuxBlockLine);
  // Once a password opens again, the next refusal is told again.
  const std::optional<std::string> stored = m_protector.Protect("again");
  ASSERT_TRUE(stored);
  // Opening a system block clears m_problemReported, which is what lets the following refusal be
  // logged.
  EXPECT_EQ(m_protector.Unprotect(*stored), "again");
  EXPECT_EQ(m_protector.Unprotect(LinuxSealedText(5)), "");
  EXPECT_EQ(m_log.str(), std::string(kLinuxBlockLine) + kLinuxBlockLine);
}

TEST_F(PasswordProtectorWin32Test, ADamagedSystemBlockReadsEmptyWithOneLine) {
  const std::optional<std::string> stored = m_protector.Protect("hunter2hunter2");
  ASSERT_TRUE(stored);
  std::string block = Base64DecodeText(*stored, 4096).value();
  // Flips one bit at the very end. The start stays intact, so the bytes still count as a system
  // block and fail in opening, instead of being read as a plain password.
  block[block.size() - 1] ^= 0x01;
  const std::string damaged = Base64EncodeText(block);
  EXPECT_EQ(m_protector.Unprotect(damaged), "");
  EXPECT_EQ(m_protector.Unprotect(damaged), "");
  const std::string log = m_log.str();
  EXPECT_EQ(Lines(log), 1u) << log;
  // The comparison stops before the error number, so the test does not depend on its value.
  EXPECT_TRUE(log.starts_with("E-mail settings: the stored SMTP password does not open on this "
                              "machine (CryptUnprotectData failed: error "))
      << log;
  EXPECT_TRUE(log.ends_with("); it reads as empty until it is saved again\n")) << log;
  EXPECT_EQ(log.find(damaged), std::string::npos) << "never the block";
}

// The other settings of such a file stay; the password saved again is
// protected by the system and opens.
TEST(MailSettingsFileWin32Test, AFileFromTheLinuxProgramKeepsItsSettingsAndSealsAnewAtTheSave) {
  TempFolder folder;
  std::ostringstream log;
  MailSettingsFile file(DefaultFileSystem(), folder.Folder(), log);
  file.SetFilePath(folder.PathOf("qvrlbnemail.conf"));
  WriteBytes(folder.PathOf("qvrlbnemail.conf"),
             "<root><szSMTPServer>mail.example.org</szSMTPServer><szPassword>" +
                 LinuxSealedText(8) + "</szPassword></root>");
  SmtpSettings settings;
  // A refused password does not fail the load; only that field comes back empty.
  ASSERT_TRUE(file.LoadSmtpSettings(&settings));
  EXPECT_STREQ(settings.szSMTPServer, "mail.example.org");
  EXPECT_STREQ(settings.szPassword, "");
  EXPECT_EQ(log.str(), kLinuxBlockLine);
  std::strcpy(settings.szPassword, "new password");
  ASSERT_TRUE(file.SaveSmtpSettings(settings));
  SmtpSettings again;
  ASSERT_TRUE(file.LoadSmtpSettings(&again));
  EXPECT_STREQ(again.szPassword, "new password");
  // Searches the raw file, since the load above would not show whether the password was stored in
  // the clear.
  EXPECT_EQ(ReadBytes(folder.PathOf("qvrlbnemail.conf")).find("new password"), std::string::npos);
  // Still the single line of the first load: the new block opens without a report.
  EXPECT_EQ(log.str(), kLinuxBlockLine);
}

}  // namespace
}  // namespace qv
