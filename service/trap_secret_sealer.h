#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "console/secret_sealer.h"
#include "mail/password_protector.h"
#include "platform/file_system.h"

namespace qv {

// Seals the SNMPv3 pass phrases under the same host key file as the e-mail
// password (PasswordProtector), so that both live and move together.
//
// Threading: any thread; one mutex serialises the protector's calls.
class TrapSecretSealer : public SecretSealer {
 public:
  // `keyFolder`: where the e-mail notifier keeps its key (the program's
  // folder); lines about a key that cannot be used go to `log`.
  TrapSecretSealer(FileSystem& files, std::string_view keyFolder, std::ostream& log);

  std::optional<std::string> Seal(std::string_view secret) override;
  std::string Open(std::string_view stored) override;

 private:
  std::mutex m_mutex;  // guards m_protector
  PasswordProtector m_protector;
};

}  // namespace qv
