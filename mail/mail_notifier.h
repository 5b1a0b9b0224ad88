#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail_settings_file.h"
#include "mail/smtp_settings.h"
#include "platform/file_system.h"

namespace qv {

// The e-mail notifier: the one owner of the e-mail settings file, whose
// operations the e-mail page and the event dispatch call.
//
// Threading: as MailSettingsFile; every operation may be called by any
// thread.
class MailNotifier {
 public:
  // `keyFolder`: where the key that seals the stored SMTP password lives
  // (the program's folder in the service).
  MailNotifier(FileSystem& files, std::string_view keyFolder,
               std::ostream& log);

  void SetFilePath(const std::string& path) { m_settingsFile.SetFilePath(path); }
  bool LoadSmtpSettings(SmtpSettings* settings) {
    return m_settingsFile.LoadSmtpSettings(settings);
  }
  bool SaveSmtpSettings(const SmtpSettings& settings) {
    return m_settingsFile.SaveSmtpSettings(settings);
  }
  bool ListRecipients(std::vector<MailRecipient>* recipients) {
    return m_settingsFile.ListRecipients(recipients);
  }
  bool AddRecipient(const MailRecipient& recipient) {
    return m_settingsFile.AddRecipient(recipient);
  }
  bool DeleteRecipient(std::string_view address) {
    return m_settingsFile.DeleteRecipient(address);
  }

 private:
  MailSettingsFile m_settingsFile;
};

}  // namespace qv
