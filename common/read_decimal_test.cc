/*
 * Covers the four decimal readers with tables and a few direct checks. The rows concentrate on
 * where the readers differ, namely blanks, signs, trailing text and numbers too large for the
 * target. Texts of 23 nines go beyond 64 bits and so exercise the saturation that the other
 * readers rely on.
 */
#include "common/read_decimal.h"

#include <gtest/gtest.h>

#include <climits>

namespace qv {
namespace {

// 4294967321 is 2^32 + 25, so a result cut to 32 bits would show up as 25. In "- 7" the blank
// after the sign ends the number before any digit, which gives 0. The negative limit is
// -LLONG_MAX, because the magnitude is capped before the sign is applied.
TEST(ReadDecimalTest, ReadsLikeAtoiAndSaturates) {
  struct Case {
    const char* text;
    long long value;
  } cases[] = {
      {"", 0},
      {"x", 0},
      {"42", 42},
      {" \t\r\n42x", 42},
      {"+7", 7},
      {"-7", -7},
      {"- 7", 0},
      {"4294967321", 4294967321LL},
      {"99999999999999999999999", LLONG_MAX},
      {"-99999999999999999999999", -LLONG_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadDecimal(c.text), c.value);
  }
}

// Leading zeros don't count against the limit: 23 characters that spell 1 are accepted with a
// maximum of 10.
TEST(ReadDecimalTest, ParsesWholeBoundedNumbersOnly) {
  struct Case {
    const char* text;
    uint32_t max;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"00000000000000000000001", 10, true, 1},
      {"99999999999999999999999", UINT32_MAX, false, 0},
      {"4294967295", UINT32_MAX, true, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 77 is no row's expected value, so finding it afterwards shows that a refused text left the
    // output untouched.
    uint32_t value = 77;
    EXPECT_EQ(ParseDecimal(c.text, c.max, &value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : 77u);
  }
}

// A length of 0 is what tells "no digit" from a number whose value is 0.
TEST(ReadDecimalTest, DigitsReportTheirLength) {
  DecimalDigits digits = ReadDecimalDigits("123, rest");
  EXPECT_EQ(digits.value, 123u);
  EXPECT_EQ(digits.length, 3u);
  EXPECT_EQ(ReadDecimalDigits("x1").length, 0u);
  EXPECT_EQ(ReadDecimalDigits("99999999999999999999999").value, UINT64_MAX);
}

// Wrapping would turn 65536 into 0 and 70000 into 4464 in 16 bits, and 300 into 44 in 8 bits, all
// plausible settings. "0x1F" is a valid 0, since the digits end at the x, while "+-1" is no number
// because a single sign is taken.
TEST(ReadDecimalTest, LeadingNumbersAreRangeCheckedNotWrapped) {
  struct Case {
    const char* text;
    uint32_t max;
    LeadingDecimal::Kind kind;
    uint32_t value;
  };
  const Case cases[] = {
      {"25", 65535, LeadingDecimal::Kind::kValue, 25},
      {"65535", 65535, LeadingDecimal::Kind::kValue, 65535},
      {"0", 65535, LeadingDecimal::Kind::kValue, 0},
      {"  \t\r\n25", 65535, LeadingDecimal::Kind::kValue, 25},
      {"+25", 65535, LeadingDecimal::Kind::kValue, 25},
      {"-0", 255, LeadingDecimal::Kind::kValue, 0},
      {"25abc", 65535, LeadingDecimal::Kind::kValue, 25},
      {"007", 255, LeadingDecimal::Kind::kValue, 7},
      {"255", 255, LeadingDecimal::Kind::kValue, 255},
      {"65536", 65535, LeadingDecimal::Kind::kOutOfRange, 0},
      {"70000", 65535, LeadingDecimal::Kind::kOutOfRange, 0},
      {"256", 255, LeadingDecimal::Kind::kOutOfRange, 0},
      {"300", 255, LeadingDecimal::Kind::kOutOfRange, 0},
      {"-1", 65535, LeadingDecimal::Kind::kOutOfRange, 0},
      {"-300", 255, LeadingDecimal::Kind::kOutOfRange, 0},
      {"99999999999999999999999999", 65535, LeadingDecimal::Kind::kOutOfRange, 0},
      {"4294967296", 4294967295u, LeadingDecimal::Kind::kOutOfRange, 0},
      {"4294967295", 4294967295u, LeadingDecimal::Kind::kValue, 4294967295u},
      {"", 65535, LeadingDecimal::Kind::kNotANumber, 0},
      {"   ", 65535, LeadingDecimal::Kind::kNotANumber, 0},
      {"x", 255, LeadingDecimal::Kind::kNotANumber, 0},
      {"+", 255, LeadingDecimal::Kind::kNotANumber, 0},
      {"-", 255, LeadingDecimal::Kind::kNotANumber, 0},
      {"+-1", 255, LeadingDecimal::Kind::kNotANumber, 0},
      {"- 1", 255, LeadingDecimal::Kind::kNotANumber, 0},
      {"0x1F", 255, LeadingDecimal::Kind::kValue, 0},
  };
  for (const Case& c : cases) {
    // The quotes make blank texts visible, and the limit tells apart rows that share a text.
    SCOPED_TRACE(std::string("\"") + c.text + "\" max " + std::to_string(c.max));
    const LeadingDecimal number = ReadLeadingDecimal(c.text, c.max);
    EXPECT_EQ(number.kind, c.kind);
    EXPECT_EQ(number.value, c.value);
  }
}

}  // namespace
}  // namespace qv
