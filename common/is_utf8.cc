/*
 * Walks the text one sequence at a time, taking the length from the lead byte and then checking
 * the continuation bytes.
 */
#include "common/is_utf8.h"

#include <cstddef>

namespace qv {

bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (byte < 0x80) {
      extra = 0;
    } else if (byte >= 0xc2 && byte <= 0xdf) {
      extra = 1;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      extra = 2;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      extra = 3;
    } else {
      return false;
    }
    // With 2 bytes left, a lead byte that needs 2 more is refused before the loop reads them.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace qv
