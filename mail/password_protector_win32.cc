// The Windows program's protection of the password: the system's, for this
// machine. The host key file is not used.

#include "mail/password_protector.h"

#include "platform/machine_data_protection.h"

namespace qv {

bool PasswordProtector::SealsWithHostKey() { return false; }

std::optional<std::string> PasswordProtector::Seal(std::string_view password) {
  std::string error;
  std::optional<std::string> block = ProtectForMachine(password, &error);
  if (!block) {
    ReportOnce("E-mail settings: the system does not protect the SMTP password (" + error +
               "); it is not saved");
  }
  return block;
}

std::optional<std::string> PasswordProtector::OpenSealed(std::string_view bytes) {
  if (IsHostKeyBlock(bytes)) {
    ReportOnce("E-mail settings: the stored SMTP password was sealed by the Linux program and "
               "does not open on Windows; it reads as empty until it is saved again");
    return std::string();
  }
  if (!StartsLikeMachineBlock(bytes)) return std::nullopt;
  std::string error;
  std::optional<std::string> password = UnprotectForMachine(bytes, &error);
  if (!password) {
    ReportOnce("E-mail settings: the stored SMTP password does not open on this machine (" +
               error + "); it reads as empty until it is saved again");
    return std::string();
  }
  m_problemReported = false;
  if (password->size() > kMaxPasswordBytes) return std::string();
  return password;
}

// The system's block of a 63-byte password takes a few hundred bytes; room
// for a larger layout.
std::size_t PasswordProtector::MaxBlockBytes() { return 2048; }

}  // namespace qv
