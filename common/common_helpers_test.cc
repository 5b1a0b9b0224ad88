#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/equals_ignoring_case.h"
#include "common/hex_to_int.h"
#include "common/trim_blanks.h"

namespace qv {
namespace {

TEST(TrimBlanksTest, TrimsSpaceCrLfOnBothEndsInBothForms) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\r\n a b \r\n", "a b"},
      {" \r\n \n", ""},
      {"\tabc\t", "\tabc\t"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string text = c.input;
    TrimBlanks(text);
    EXPECT_EQ(text, c.expected);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s", c.input);
    TrimBlanks(buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(TrimBlanksTest, NullTextIsIgnored) { TrimBlanks(static_cast<char*>(nullptr)); }

TEST(EqualsIgnoringCaseTest, FoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"-TEST", "-test", true}, {"-Test", "-test", true}, {"", "", true},
      {"-tes", "-test", false}, {"\r", "-", false},      {"[", "{", false},
      {"text/HTML", "text/html", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal);
  }
}

TEST(HexToIntTest, ConvertsHexAndRejectsAnythingElse) {
  struct Case {
    const char* input;
    uint32_t expected;
  } cases[] = {
      {"", 0},          {"0", 0},          {"1f90", 0x1f90},
      {"1F90", 0x1f90}, {"ffffffff", 0xffffffffu},
      {"123456789", 0x23456789u},  // wraps in 32 bits
      {"80abc", 0x80abc}, {"abc", 0xabc}, {"12g", 0},
      {" 12", 0},       {"0x12", 0},       {"-1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(HexToInt(c.input), c.expected);
  }
}

TEST(HexDigitValueTest, GivesEachDigitsValueAndMinusOneOtherwise) {
  const std::string digits = "0123456789abcdef";
  for (int value = 0; value < 16; ++value) {
    SCOPED_TRACE(value);
    EXPECT_EQ(HexDigitValue(digits[value]), value);
    EXPECT_EQ(HexDigitValue(static_cast<char>(std::toupper(digits[value]))), value);
  }
  const char others[] = {'g', 'G', '/', ':', '@', '`', 'x', 'X', ' ', '-', '\0', '\xff'};
  for (char c : others) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(HexDigitValue(c), -1);
  }
}

}  // namespace
}  // namespace qv
