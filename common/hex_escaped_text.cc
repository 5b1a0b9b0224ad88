/*
 * Builds the escaped copy in one pass over the bytes.
 */
#include "common/hex_escaped_text.h"

namespace qv {

std::string HexEscapedText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (unsigned char byte : text) {
    if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      // High half first: 0x1B gives '1', then 'B'.
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

}  // namespace qv
