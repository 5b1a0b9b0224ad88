#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/equals_ignoring_case.h"
#include "common/hex_to_int.h"
#include "common/is_utf8.h"
#include "common/printable_text.h"
#include "common/trim_blanks.h"
#include "common/xml_nesting_depth.h"
#include "common/xml_parse_text.h"
#include "common/xml_safe_text.h"

namespace qv {
namespace {

// A text of blanks alone must come out empty, while blanks between other characters stay. The tab
// row shows that a tab doesn't count as a blank here.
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
    // The char* form writes into its argument, so it gets a writable copy and not the literal. 32
    // bytes hold the longest row with its terminator.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s", c.input);
    TrimBlanks(buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(TrimBlanksTest, NullTextIsIgnored) { TrimBlanks(static_cast<char*>(nullptr)); }

// "[" (5B) and "{" (7B) differ just by bit 20, as upper and lower case letters do, and so do "\r"
// (0D) and "-" (2D). A fold that set that bit on every byte would wrongly call them equal.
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

// One bad character discards the digits read before it: "12g" gives 0, not 0x12. A caller
// therefore can't tell a refused text from "0" by the result.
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
  // These include the direct neighbours of the three digit ranges, where an off-by-one bound would
  // show: '/' and ':' around 0-9, '@' and 'G' around A-F, '`' and 'g' around a-f.
  const char others[] = {'g', 'G', '/', ':', '@', '`', 'x', 'X', ' ', '-', '\0', '\xff'};
  for (char c : others) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(HexDigitValue(c), -1);
  }
}

// The literal "a\x80" "b" is split because a \x escape takes every hex digit that follows, and b
// is one.
TEST(IsUtf8Test, AcceptsWholeSequencesOnly) {
  struct Case {
    std::string text;
    bool utf8;
  } cases[] = {
      {"", true},
      {"plain ASCII <&>", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"7\xd5", false},          // a lead byte at the end
      {"\xd5<", false},          // a lead byte before markup
      {"\xe2\x82", false},       // a cut sequence
      {"a\x80" "b", false},      // a lone continuation byte
      {"\xc0\xaf", false},       // never a lead byte
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(IsUtf8(c.text), c.utf8);
  }
}

TEST(PrintableTextTest, ShowsOnlyPrintableAsciiUpToTheLimit) {
  EXPECT_EQ(PrintableText("admin"), "admin");
  EXPECT_EQ(PrintableText(std::string("a\r\nb\x1b[2J\x7f\xc3\xa9\0z", 13)), "a??b?[2J????z");
  EXPECT_EQ(PrintableText("abcdef", 3), "abc");
  EXPECT_EQ(PrintableText(""), "");
}

// In "\r\r\n\n" the first CR stands alone, the second pairs with the LF after it, and the last LF
// is its own line end, which makes three LFs.
TEST(XmlParseTextTest, MakesUnixLineEndsAndPadsWithZeroBytes) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"<a/>", "<a/>"},
      {"<a>\r\n</a>\r\n", "<a>\n</a>\n"},
      {"<a>\r\r\n\n</a>\r", "<a>\n\n\n</a>\n"},
      {"<a>\xe9", "<a>\xe9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string parsed = XmlParseText(c.bytes);
    // std::string compares over its whole length, so this checks the number of padding bytes as
    // well as the text.
    EXPECT_EQ(parsed, c.text + std::string(kXmlParsePadding, '\0'));
    // Past the last byte of the text, every step TinyXML can take lands on a zero byte.
    EXPECT_GE(parsed.size() - c.text.size(), std::size_t{4});
  }
}

TEST(XmlSafeTextTest, ReplacesWhatXmlCannotHoldWithQuestionMarks) {
  struct Case {
    std::string text;
    std::string safe;
  } cases[] = {
      {"", ""},
      {"plain <&> text", "plain <&> text"},
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},
      {"a\x01" "b\x18" "c\x1f", "a?b?c?"},
      {std::string("nul\0", 4), "nul?"},
      {"del\x7f", "del\x7f"},  // XML allows DEL and the C1 controls
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff\xfe", "??"},
      {"cut \xe2\x82", "cut ??"},
      {"lone \x80", "lone ?"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong ?? ???"},
      {"surrogate \xed\xa0\x80", "surrogate ?"},
      {"not a char \xef\xbf\xbe\xef\xbf\xbf", "not a char ??"},
      {"beyond \xf4\x90\x80\x80", "beyond ?"},
      {"last \xf4\x8f\xbf\xbf", "last \xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(XmlSafeText(c.text), c.safe);
  }
}

// Tags inside comments, CDATA and quoted values must not count, and elements left open still do:
// "<a><b><c><d>" gives 4.
TEST(XmlNestingDepthTest, CountsElementLevelsOnly) {
  struct Case {
    std::string text;
    int depth;
  } cases[] = {
      {"", 0},
      {"<?xml version=\"1.0\" ?><a/>", 1},
      {"<a><b/><b></b></a>", 2},
      {"<a><!-- <b><c> --><![CDATA[<d><e>]]></a>", 1},
      {"<a x=\"<b>\" y='/>'><c/></a>", 2},
      {"<a><b><c><d>", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(XmlNestingDepth(c.text, 32), c.depth);
  }
  // None of these 60000 tags is closed, so a full count would give 60000 and not 33.
  std::string deep;
  for (int i = 0; i < 60000; ++i) deep += "<a>";
  // Counting stops just past the limit.
  EXPECT_EQ(XmlNestingDepth(deep, 32), 33);
}

}  // namespace
}  // namespace qv
