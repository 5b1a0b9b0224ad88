#include "mail/leading_decimal.h"

namespace qv {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

LeadingDecimal ParseLeadingDecimal(std::string_view text, uint32_t maxValue) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) return {};
  // Accumulates in 64 bits but stops growing once past the field's range,
  // so any number of digits is safe.
  uint64_t value = 0;
  bool tooLarge = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > maxValue) {
      tooLarge = true;
      value = static_cast<uint64_t>(maxValue) + 1;
    }
  }
  if (tooLarge || (negative && value != 0)) {
    return {LeadingDecimal::Kind::kOutOfRange, 0};
  }
  return {LeadingDecimal::Kind::kValue, static_cast<uint32_t>(value)};
}

}  // namespace qv
