/*
 * Reads decimal numbers in several forms, all built on ReadDecimalDigits, with their own rules for
 * blanks, signs and limits. That function saturates instead of wrapping, so the limit checks hold
 * for any number of digits.
 */
#include "common/read_decimal.h"

#include <climits>

namespace qv {

namespace {

bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

DecimalDigits ReadDecimalDigits(std::string_view text) {
  DecimalDigits digits;
  for (; digits.length < text.size(); ++digits.length) {
    char c = text[digits.length];
    if (c < '0' || c > '9') break;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying: after 1844674407370955161 a digit 5 still fits exactly, while a 6
    // saturates. Once saturated, the value stays so through further digits.
    digits.value = digits.value > (UINT64_MAX - digit) / 10 ? UINT64_MAX
                                                             : digits.value * 10 + digit;
  }
  return digits;
}

long long ReadDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = ReadDecimalDigits(text.substr(i)).value;
  // Capping at LLONG_MAX also keeps the negation below within range.
  long long value = magnitude > static_cast<uint64_t>(LLONG_MAX) ? LLONG_MAX
                                                                 : static_cast<long long>(magnitude);
  return negative ? -value : value;
}

bool ParseDecimal(std::string_view text, uint32_t max, uint32_t* value) {
  DecimalDigits digits = ReadDecimalDigits(text);
  // Comparing the lengths refuses signs, blanks and trailing text in one test.
  if (digits.length == 0 || digits.length != text.size() || digits.value > max) return false;
  *value = static_cast<uint32_t>(digits.value);
  return true;
}

LeadingDecimal ReadLeadingDecimal(std::string_view text, uint32_t max) {
  std::size_t i = 0;
  while (i < text.size() && IsWhiteSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  DecimalDigits digits = ReadDecimalDigits(text.substr(i));
  if (digits.length == 0) return {};
  // "-0" is accepted as 0; other negative numbers are out of range.
  if (digits.value > max || (negative && digits.value != 0)) {
    return {LeadingDecimal::Kind::kOutOfRange, 0};
  }
  return {LeadingDecimal::Kind::kValue, static_cast<uint32_t>(digits.value)};
}

}  // namespace qv
