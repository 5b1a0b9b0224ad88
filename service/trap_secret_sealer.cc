#include "service/trap_secret_sealer.h"

#include "mail/mail_settings_file.h"

namespace qv {

TrapSecretSealer::TrapSecretSealer(FileSystem& files, std::string_view keyFolder,
                                   std::ostream& log)
    : m_protector(files, MailSettingsFile::PathIn(keyFolder, MailSettingsFile::kKeyFileName),
                  log) {}

std::optional<std::string> TrapSecretSealer::Seal(std::string_view secret) {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_protector.Protect(secret);
}

std::string TrapSecretSealer::Open(std::string_view stored) {
  if (stored.empty()) return "";
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_protector.Unprotect(stored);
}

}  // namespace qv
