/*
 * Checks the text, folding and charset of mail headers mostly by undoing them: encoded words are
 * decoded and joined, folds are taken out, and the result must equal the input. Line lengths and
 * character borders are checked apart from that, so the tests do not fix where a text is split.
 */
#include "mail/mail_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/is_utf8.h"
#include "mail/base64.h"

namespace qv {
namespace {

// The bytes of every encoded word of a header text, joined.
std::string DecodedWords(const std::string& encoded, const std::string& prefix) {
  std::string bytes;
  std::size_t at = 0;
  while ((at = encoded.find(prefix, at)) != std::string::npos) {
    // Base64 text contains no question mark, so the first "?=" after the prefix ends the word.
    std::size_t end = encoded.find("?=", at + prefix.size());
    bytes += *Base64DecodeText(encoded.substr(at + prefix.size(), end - at - prefix.size()), 1000);
    at = end + 2;
  }
  return bytes;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  // The rest after the last line break is added even when empty, so a text without a break gives
  // one line.
  lines.push_back(text.substr(at));
  return lines;
}

// Text that merely looks like an encoded word also stays unchanged, since the bytes alone decide.
TEST(MailHeadersTest, PlainAsciiStaysAsItIs) {
  for (const char* text : {"", "corvane tech raid system information (from inbound 192.0.2.7)",
                           "tab\there", "=?not?= an encoded word"}) {
    EXPECT_EQ(EncodeHeaderText(text), text);
  }
}

TEST(MailHeadersTest, OtherBytesBecomeEncodedWordsOfTheirCharset) {
  const struct {
    std::string text;
    std::string prefix;
  } cases[] = {
      {"Festplatte ausgefallen: \xc3\xa4\xc3\xb6\xc3\xbc", "=?UTF-8?B?"},
      {"Festplatte ausgefallen: \xe4\xf6\xfc", "=?ISO-8859-1?B?"},
      // Long enough for several words; a three-byte character many times.
      {std::string(40, 'x') + [] {
         // A UTF-8 word has room for 39 bytes. The first takes 39 of the 40 x; the second would
         // cut the 13th euro sign, so it goes back to 37 bytes: one x and 12 signs.
         std::string euro;
         for (int i = 0; i < 30; ++i) euro += "\xe2\x82\xac";
         return euro;
       }(), "=?UTF-8?B?"},
      {std::string(200, '\xe9'), "=?ISO-8859-1?B?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string encoded = EncodeHeaderText(c.text);
    EXPECT_EQ(DecodedWords(encoded, c.prefix), c.text);
    for (const std::string& line : Lines(encoded)) {
      // 66 characters for the word and one for the blank of the fold.
      EXPECT_LE(line.size(), 67u) << line;
      // Each word on its own line holds whole characters.
      if (c.prefix == "=?UTF-8?B?") {
        EXPECT_TRUE(IsUtf8(DecodedWords(line, c.prefix))) << line;
      }
    }
    for (std::size_t i = 1; i < Lines(encoded).size(); ++i) {
      EXPECT_EQ(Lines(encoded)[i][0], ' ') << "a fold starts with a blank";
    }
  }
}

TEST(MailHeadersTest, ToIsFoldedBeforeAnAddressThatWouldPassTheLine) {
  EXPECT_EQ(FoldedToHeader({"Ann <a1@x.test>", "Bob <b1@x.test>"}),
            "To: Ann <a1@x.test>,Bob <b1@x.test>");
  std::vector<std::string> many;
  // These addresses have 23 characters, or 25 from number 10 on. Three fill the first line to 75
  // and a fourth would make 99, so twelve need four lines.
  for (int i = 0; i < 12; ++i) many.push_back("Ops" + std::to_string(i) + " <ops" +
                                               std::to_string(i) + "@example.org>");
  const std::string header = FoldedToHeader(many);
  for (const std::string& line : Lines(header)) EXPECT_LE(line.size(), 78u) << line;
  EXPECT_GT(Lines(header).size(), 3u);
  // Unfolding (a fold is CR LF and a blank) gives the list back.
  std::string expected = "To: ";
  for (std::size_t i = 0; i < many.size(); ++i) expected += (i ? "," : "") + many[i];
  std::string withoutFoldBlanks;
  for (const std::string& line : Lines(header)) withoutFoldBlanks += line[0] == ' ' ? line.substr(1) : line;
  EXPECT_EQ(withoutFoldBlanks, expected);
}

TEST(MailHeadersTest, TheBodysCharsetFollowsItsBytes) {
  EXPECT_STREQ(BodyCharset("plain"), "UTF-8");
  // The literal is split because the hex escape would otherwise take the C as another digit.
  EXPECT_STREQ(BodyCharset("Temperatur 50 \xc2\xb0" "C"), "UTF-8");
  EXPECT_STREQ(BodyCharset("Temperatur 50 \xb0" "C"), "ISO-8859-1");
  // A character cut after two of its three bytes is not valid UTF-8.
  EXPECT_STREQ(BodyCharset("cut \xe2\x82"), "ISO-8859-1");
}

}  // namespace
}  // namespace qv
