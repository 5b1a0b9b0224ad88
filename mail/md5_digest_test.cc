/*
 * Checks digests and HMACs against published vectors and against each other. Raw digests pass
 * through a local hex formatter, so one expected text serves both the raw and the hexadecimal
 * result. Results point into the hashing object, so they are compared at once or copied into a
 * std::string before the next computation.
 */
#include "mail/md5_digest.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// High half of the byte first, so 0xd4 becomes "d4".
std::string Hex(const unsigned char* bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < Md5Digest::kDigestBytes; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

TEST(Md5DigestTest, DigestReproducesRfc1321) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  Md5Digest md5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hex(md5.Digest(c.text)), c.digest);
    EXPECT_STREQ(md5.DigestHex(c.text), c.digest);
  }
}

TEST(Md5DigestTest, DigestTakesNulBytesAsData) {
  Md5Digest md5;
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would be just "a" and both digests would match.
  std::string withNul("a\0b", 3);
  std::string a = Hex(md5.Digest(withNul));
  EXPECT_NE(a, Hex(md5.Digest("a")));
}

TEST(Md5DigestTest, HmacHexReproducesRfc2104AndRfc2202) {
  const struct {
    std::string key;
    std::string text;
    const char* hmac;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
  };
  Md5Digest md5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(md5.HmacHex(c.text, c.key), c.hmac);
  }
  // One block exactly: the key is used as it is, so it differs from its
  // hashed form.
  std::string block(64, '\xaa');
  std::string hashedKey(reinterpret_cast<const char*>(md5.Digest(block)), 16);
  // Copied, because the next HmacHex call writes into the same object.
  std::string asIs = md5.HmacHex("Hi", block);
  EXPECT_NE(asIs, md5.HmacHex("Hi", hashedKey));
}

TEST(Md5DigestTest, HmacHexReproducesTheRfc2195Example) {
  Md5Digest md5;
  EXPECT_STREQ(md5.HmacHex("<1896.697170952@postoffice.reston.mci.net>", "tanstaaftanstaaf"),
               "b913a602c7eda7a495b4e6e7334d3890");
}

}  // namespace
}  // namespace qv
