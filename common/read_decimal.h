#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

// The one decimal-number reader of the program, in the forms its callers
// need. Digits are ASCII 0-9; values never overflow.

// An unsigned run of digits at the start of `text`: its value (saturated at
// UINT64_MAX) and how many characters it took (0: no digit there).
struct DecimalDigits {
  uint64_t value = 0;
  std::size_t length = 0;
};
DecimalDigits ReadDecimalDigits(std::string_view text);

// Reads a number the way atoi does (leading white space, optional sign,
// digits; no digits give 0), but saturating instead of overflowing: a number
// beyond the range comes out as a value of at least LLONG_MAX / 10, with its
// sign.
long long ReadDecimal(std::string_view text);

// The whole text is a number of at most `max`: digits only, no sign, no
// blanks. False (and `value` untouched) otherwise.
bool ParseDecimal(std::string_view text, uint32_t max, uint32_t* value);

// The number a settings text begins with: leading white space skipped, an
// optional sign, then digits; whatever follows the digits is ignored. A
// number the field cannot hold (above `max`, or below zero) is reported as
// out of range instead of being wrapped into the field's width.
struct LeadingDecimal {
  enum class Kind {
    kValue,       // `value` holds the number
    kNotANumber,  // the text does not begin with a number
    kOutOfRange,  // a number the field cannot hold
  };
  Kind kind = Kind::kNotANumber;
  uint32_t value = 0;
};
LeadingDecimal ReadLeadingDecimal(std::string_view text, uint32_t max);

}  // namespace qv
