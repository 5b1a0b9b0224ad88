/*
 * Builds a 32-bit value from hex text, left to right, with HexDigitValue judging each character.
 */
#include "common/hex_to_int.h"

namespace qv {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t HexToInt(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    int digit = HexDigitValue(c);
    if (digit < 0) return 0;
    // Unsigned arithmetic wraps, so a ninth digit pushes the first one out.
    value = value * 16u + static_cast<uint32_t>(digit);
  }
  return value;
}

}  // namespace qv
