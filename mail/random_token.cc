/*
 * Turns random bytes into hexadecimal text, two digits for each byte with the high half first;
 * 0x3f gives "3f".
 */
#include "mail/random_token.h"

#include <openssl/rand.h>

#include <vector>

namespace qv {

std::string RandomToken(int bytes) {
  std::vector<unsigned char> raw(static_cast<size_t>(bytes));
  if (bytes < 1 || RAND_bytes(raw.data(), bytes) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0F]);
  }
  return token;
}

}  // namespace qv
