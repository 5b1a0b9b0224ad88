/*
 * Checks both encoders and both decoders against the same tables, so the buffer and string forms
 * are held to equal results. Further tests cover the output limits, a negative count and round
 * trips at several lengths.
 */
#include "mail/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The buffer takes inputs of up to 93 bytes, which make 124 characters and the NUL.
std::string Encode(const std::string& bytes) {
  char out[128];
  int length = Base64Encode(out, reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  // The string built from `out` ends at the first NUL, so equal sizes show that the terminator
  // stands right after the returned length.
  EXPECT_EQ(static_cast<std::size_t>(length), std::string(out).size());
  return out;
}

// The text with zero bytes needs its explicit length 5 to be kept whole. The last case splits into
// 62, 63, 62, 63 and so uses both characters beyond letters and digits.
TEST(Base64Test, EncodesTheRfcVectorsAndHighBytes) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFF", "/w=="},
      {std::string("L\0L\0P", 5), "TABMAFA="},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Base64EncodeText(c.bytes), c.text);
  }
}

TEST(Base64Test, NegativeCountEncodesNothing) {
  // Filled with "x" so that the empty text can only come from a NUL the encoder wrote.
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(Base64Encode(out, nullptr, -1), 0);
  EXPECT_STREQ(out, "");
}

TEST(Base64Test, DecodesStrictly) {
  struct Case {
    const char* text;
    int result;  // bytes, or -1
    std::string bytes;
  } cases[] = {
      {"", 0, ""},
      {"Zg==", 1, "f"},
      {"Zm8=", 2, "fo"},
      {"Zm9vYmFy", 6, "foobar"},
      {" Zm\r\n9v\tYg =\n= \r\n", 4, "foob"},
      {"Zg=", -1, ""},        // two characters need two pad characters
      {"Zh==", -1, ""},       // leftover bits not zero
      {"Zm9=", -1, ""},       // leftover bits not zero
      {"Zm9vY", -1, ""},      // ends inside a group
      {"Z===", -1, ""},       // pad after one character
      {"=", -1, ""},          // pad after none
      {"Zg==Zg==", -1, ""},   // data after the pad characters
      {"Zm9v!", -1, ""},      // outside the alphabet
      {"Zm8==", -1, ""},      // a third pad character
      {"/w==", 1, "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[64];
    int result = Base64Decode(out, c.text, sizeof out);
    EXPECT_EQ(result, c.result);
    if (result >= 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(result)),
                c.bytes);
      EXPECT_EQ(out[result], '\0');
    }
    std::optional<std::string> text = Base64DecodeText(c.text, 64);
    // The limit of 64 is far above every case, so a missing result here means invalid text and not
    // lack of room.
    EXPECT_EQ(text.has_value(), c.result >= 0);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

TEST(Base64Test, DecodingNeverWritesPastTheOutput) {
  // The last byte is a marker beyond the sizes passed below; it must still be 0x5A after the
  // decoding that fits.
  unsigned char out[5] = {0, 0, 0, 0, 0x5A};
  // Three bytes and their NUL need four: a size of three fails.
  EXPECT_EQ(Base64Decode(out, "Zm9v", 3), -1);
  // With a size of three, two bytes are stored and the third is refused, so the fourth place is
  // untouched.
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(Base64Decode(out, "Zm9v", 4), 3);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "foo");
  EXPECT_EQ(out[4], 0x5A);
  EXPECT_EQ(Base64Decode(out, "Zm9v", 0), -1);
  // The text holds six bytes. `maxBytes` counts no NUL, so six is enough here, where the buffer
  // form would need seven.
  EXPECT_EQ(Base64DecodeText("Zm9vYmFy", 5), std::nullopt);
  EXPECT_EQ(Base64DecodeText("Zm9vYmFy", 6), "foobar");
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves 1 when divided by 3, so successive lengths end in a whole group, one byte over and
  // two bytes over in turn, which covers each form of padding.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    SCOPED_TRACE(length);
    std::string bytes = all.substr(0, length);
    // The limit is the exact length, so a decoder that refused an exact fit would fail here.
    EXPECT_EQ(Base64DecodeText(Base64EncodeText(bytes), bytes.size()), bytes);
  }
}

}  // namespace
}  // namespace qv
