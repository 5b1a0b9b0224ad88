// The Linux program's protection of the password: sealed under the host key.

#include "mail/password_protector.h"

namespace qv {

bool PasswordProtector::SealsWithHostKey() { return true; }

std::optional<std::string> PasswordProtector::Seal(std::string_view password) {
  return SealWithHostKey(password);
}

std::optional<std::string> PasswordProtector::OpenSealed(std::string_view bytes) {
  if (!IsHostKeyBlock(bytes)) return std::nullopt;
  return Open(bytes);
}

std::size_t PasswordProtector::MaxBlockBytes() { return kMaxHostKeyBlockBytes; }

}  // namespace qv
