/*
 * Makes and checks argon2id password hashes through libsodium, reporting a failure as no hash or
 * no match.
 */
#include "console/argon2id_hasher.h"

#include <sodium.h>

namespace qv {
namespace {

// sodium_init is safe to call again, but once is all it needs.
bool SodiumReady() {
  // Initialised once even when several threads arrive together. sodium_init returns 1 when it has
  // run before, so only -1 is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Argon2idHasher Argon2idHasher::Interactive() {
  return Argon2idHasher(crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE);
}

Argon2idHasher::Argon2idHasher(unsigned long long passes, std::size_t memoryBytes)
    : m_passes(passes), m_memoryBytes(memoryBytes) {}

std::optional<std::string> Argon2idHasher::Hash(std::string_view password) {
  if (!SodiumReady()) return std::nullopt;
  char text[crypto_pwhash_argon2id_STRBYTES];
  // The library draws a new salt for each call, so hashing one password twice gives two different
  // texts.
  if (crypto_pwhash_argon2id_str(text, password.data(), password.size(), m_passes,
                                 m_memoryBytes) != 0) {
    return std::nullopt;
  }
  return std::string(text);
}

bool Argon2idHasher::Matches(const std::string& stored, std::string_view password) {
  if (!SodiumReady() || stored.rfind(kPrefix, 0) != 0) return false;
  return crypto_pwhash_argon2id_str_verify(stored.c_str(), password.data(),
                                           password.size()) == 0;
}

bool Argon2idHasher::NeedsRehash(const std::string& stored) {
  // Any non-zero result counts: 1 for other costs, -1 for text that is no valid hash.
  return crypto_pwhash_argon2id_str_needs_rehash(stored.c_str(), m_passes, m_memoryBytes) != 0;
}

}  // namespace qv
