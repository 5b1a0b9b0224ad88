/*
 * Cuts the text first, then masks it in place, one '?' for each byte.
 */
#include "common/printable_text.h"

namespace qv {

std::string PrintableText(std::string_view text, std::size_t maxBytes) {
  std::string shown(text.substr(0, maxBytes));
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  return shown;
}

}  // namespace qv
