/*
 * Converts between dotted text and a 32-bit address. The parser goes through the text once,
 * sharing one position with ReadPart, and both directions handle the most significant part first.
 */
#include "common/dotted_ipv4.h"

namespace qv {
namespace {

constexpr int kParts = 4;
constexpr size_t kMostDigits = 3;
constexpr unsigned kLargestPart = 255;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One part at `at`: its value, or nothing; `at` moves past its digits.
std::optional<unsigned> ReadPart(std::string_view text, size_t* at) {
  const size_t start = *at;
  unsigned value = 0;
  while (*at < text.size() && IsDigit(text[*at])) {
    // Refusing a fourth digit also keeps the value at 999 or less, so it can't overflow.
    if (*at - start == kMostDigits) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[*at] - '0');
    ++*at;
  }
  const size_t digits = *at - start;
  if (digits == 0 || value > kLargestPart) return std::nullopt;
  // A single "0" passes; "00" and "01" don't.
  if (digits > 1 && text[start] == '0') return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint32_t> ParseDottedIpv4(std::string_view text) {
  uint32_t address = 0;
  size_t at = 0;
  for (int part = 0; part < kParts; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::optional<unsigned> value = ReadPart(text, &at);
    if (!value) return std::nullopt;
    address = (address << 8) | *value;
  }
  // Anything after the fourth part, such as ".5" or a blank, is refused here.
  if (at != text.size()) return std::nullopt;
  return address;
}

std::string DottedIpv4Text(uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xFFu);
  }
  return text;
}

}  // namespace qv
