#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "console/password_hasher.h"

namespace qv {

// Password hashes as libsodium's crypto_pwhash_str writes them: argon2id,
// "$argon2id$v=19$m=...,t=...,p=1$<salt>$<hash>", the costs inside the text,
// so that a hash made with other costs still verifies.
//
// Threading: no state but the costs; any thread.
class Argon2idHasher : public PasswordHasher {
 public:
  // libsodium's INTERACTIVE costs: 2 passes over 64 MiB, some 50 to 100 ms
  // on one core. The console checks a password at every sign-in and every
  // request with Basic credentials, a few at a time; the MODERATE costs
  // (256 MiB, about 0.7 s) would make each check as slow as a page load
  // times ten and take a quarter GiB per check.
  static Argon2idHasher Interactive();

  // Other costs: `passes` and `memoryBytes` as crypto_pwhash_str takes
  // them (tests use the smallest the library allows).
  Argon2idHasher(unsigned long long passes, std::size_t memoryBytes);

  std::optional<std::string> Hash(std::string_view password) override;
  bool Matches(const std::string& stored, std::string_view password) override;
  bool NeedsRehash(const std::string& stored) override;

  // The prefix of every text Hash makes.
  static constexpr char kPrefix[] = "$argon2id$";

 private:
  unsigned long long m_passes;
  std::size_t m_memoryBytes;
};

}  // namespace qv
