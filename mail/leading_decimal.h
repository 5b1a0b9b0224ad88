#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// The number that a settings text begins with, as the e-mail settings file
// reads its decimal fields: leading blanks skipped, an optional sign, then
// decimal digits; whatever follows the digits is ignored. A number that does
// not fit its field (above `maxValue`, or below zero) is reported as out of
// range instead of being wrapped into the field's width.
struct LeadingDecimal {
  enum class Kind {
    kValue,       // `value` holds the number
    kNotANumber,  // the text does not begin with a number
    kOutOfRange,  // a number the field cannot hold
  };
  Kind kind = Kind::kNotANumber;
  uint32_t value = 0;
};

LeadingDecimal ParseLeadingDecimal(std::string_view text, uint32_t maxValue);

}  // namespace qv
