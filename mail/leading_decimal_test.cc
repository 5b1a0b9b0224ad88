/*
 * Checks ParseLeadingDecimal on numbers at and just past the limit of their field, on signs and
 * blanks, and on text that holds no number.
 */
#include "mail/leading_decimal.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Kind = LeadingDecimal::Kind;

TEST(LeadingDecimalTest, ReadsTheNumberATextBeginsWithWithinItsRange) {
  struct Case {
    const char* text;
    uint32_t max;
    Kind kind;
    uint32_t value;
  };
  // Limits are tried from both sides: 255 fits a maximum of 255, 256 does not. Only one sign is
  // taken and a digit must follow it at once, so "+-1" and "- 1" are no numbers. "0x1F" gives 0
  // because reading stops at the x.
  const Case cases[] = {
      {"25", 65535, Kind::kValue, 25},
      {"65535", 65535, Kind::kValue, 65535},
      {"0", 65535, Kind::kValue, 0},
      {"  \t\r\n25", 65535, Kind::kValue, 25},
      {"+25", 65535, Kind::kValue, 25},
      {"-0", 255, Kind::kValue, 0},
      {"25abc", 65535, Kind::kValue, 25},
      {"007", 255, Kind::kValue, 7},
      {"255", 255, Kind::kValue, 255},
      {"65536", 65535, Kind::kOutOfRange, 0},
      {"70000", 65535, Kind::kOutOfRange, 0},
      {"256", 255, Kind::kOutOfRange, 0},
      {"300", 255, Kind::kOutOfRange, 0},
      {"-1", 65535, Kind::kOutOfRange, 0},
      {"-300", 255, Kind::kOutOfRange, 0},
      {"99999999999999999999999999", 65535, Kind::kOutOfRange, 0},
      {"4294967296", 4294967295u, Kind::kOutOfRange, 0},
      {"4294967295", 4294967295u, Kind::kValue, 4294967295u},
      {"", 65535, Kind::kNotANumber, 0},
      {"   ", 65535, Kind::kNotANumber, 0},
      {"x", 255, Kind::kNotANumber, 0},
      {"+", 255, Kind::kNotANumber, 0},
      {"-", 255, Kind::kNotANumber, 0},
      {"+-1", 255, Kind::kNotANumber, 0},
      {"- 1", 255, Kind::kNotANumber, 0},
      {"0x1F", 255, Kind::kValue, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" max " + std::to_string(c.max));
    const LeadingDecimal number = ParseLeadingDecimal(c.text, c.max);
    EXPECT_EQ(number.kind, c.kind);
    // The value stays 0 for both failing kinds, so only `kind` tells them from a real 0.
    EXPECT_EQ(number.value, c.value);
  }
}

}  // namespace
}  // namespace qv
