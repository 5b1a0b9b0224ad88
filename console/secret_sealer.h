#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Seals the secrets the settings file keeps (the SNMPv3 pass phrases) the
// way the e-mail password is sealed: under the host key file, never in the
// clear.
//
// Threading: implementations are safe to call from any thread.
class SecretSealer {
 public:
  virtual ~SecretSealer() = default;
  // The text to store; nothing when it cannot be sealed (then nothing is
  // stored).
  virtual std::optional<std::string> Seal(std::string_view secret) = 0;
  // The secret a stored text holds; empty when it does not open.
  virtual std::string Open(std::string_view stored) = 0;
};

}  // namespace qv
