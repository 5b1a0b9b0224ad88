#include "common/xml_safe_text.h"

#include <cstddef>
#include <cstdint>

namespace qv {
namespace {

constexpr char kReplacement = '?';

bool IsXmlChar(std::uint32_t code) {
  return code == 0x9 || code == 0xa || code == 0xd || (code >= 0x20 && code <= 0xd7ff) ||
         (code >= 0xe000 && code <= 0xfffd) || (code >= 0x10000 && code <= 0x10ffff);
}

// The length of the well-formed UTF-8 sequence at `at` and its code point
// in `code`; 0 when the bytes there are not one.
std::size_t SequenceAt(std::string_view text, std::size_t at, std::uint32_t* code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  std::uint32_t smallest = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    smallest = 0x80;
    *code = lead & 0x1fu;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    smallest = 0x800;
    *code = lead & 0x0fu;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    smallest = 0x10000;
    *code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    *code = (*code << 6) | (next & 0x3fu);
  }
  // A longer form than the code point needs is not UTF-8.
  return *code >= smallest ? length : 0;
}

}  // namespace

std::string XmlSafeText(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::uint32_t code = 0;
    const std::size_t length = SequenceAt(text, at, &code);
    if (length == 0) {
      safe += kReplacement;
      ++at;
      continue;
    }
    if (IsXmlChar(code)) {
      safe.append(text.substr(at, length));
    } else {
      safe += kReplacement;
    }
    at += length;
  }
  return safe;
}

}  // namespace qv
