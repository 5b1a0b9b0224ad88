/*
 * Tests the challenge reader on well-formed and broken lists, the response value against a
 * published exchange, and the escaping of quoted text. The reader's tests share a table whose rows
 * give a challenge, a field name and the expected result. The response tests use fixed nonces and
 * counts, so their values repeat from run to run.
 */
#include "mail/digest_md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mail/md5_digest.h"

namespace qv {
namespace {

// The row with nonce=\"fake\" inside the realm shows that a quoted value is taken off whole, so a
// field name within it is not found. A name is compared in full, so cnonce does not answer for
// nonce.
TEST(ExtractQuotedFieldTest, ReadsFieldsAsRfc2831WritesThem) {
  const struct {
    const char* challenge;
    const char* name;
    int result;
    const char* value;
  } cases[] = {
      {"realm=\"example.test\",nonce=\"abc\",qop=\"auth\"", "realm", 0, "example.test"},
      {"realm=\"example.test\",nonce=\"abc\",qop=\"auth\"", "nonce", 0, "abc"},
      // the last field, quoted or not
      {"qop=\"auth\",nonce=\"abc\"", "nonce", 0, "abc"},
      {"qop=\"auth\",algorithm=md5-sess", "algorithm", 0, "md5-sess"},
      {"nonce=abc123,realm=\"r\"", "nonce", 0, "abc123"},
      // blanks and empty elements of the list
      {" , realm = \"r\" ,, nonce = \"n\" ", "nonce", 0, "n"},
      // names without case; a name inside another name or a value is not it
      {"NONCE=\"big\"", "nonce", 0, "big"},
      {"cnonce=\"x\",nonce=\"y\"", "nonce", 0, "y"},
      {"realm=\"nonce=\\\"fake\\\"\",nonce=\"real\"", "nonce", 0, "real"},
      // escapes and a comma inside the quotes
      {"realm=\"a\\\"b\\\\c,d\"", "realm", 0, "a\"b\\c,d"},
      {"realm=\"\"", "realm", 0, ""},
      // the first of two
      {"realm=\"one\",realm=\"two\"", "realm", 0, "one"},
      // absent or malformed
      {"nonce=\"abc\"", "realm", -1, ""},
      {"", "nonce", -1, ""},
      {"realm=\"open", "realm", -1, ""},
      {"garbage,nonce=\"x\"", "nonce", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.challenge) + " / " + c.name);
    std::string value = "unchanged";
    EXPECT_EQ(ExtractQuotedField(c.challenge, c.name, &value), c.result);
    // A failing row's value column is only a filler and is not compared.
    if (c.result == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ExtractQuotedFieldTest, StopsAtANulByte) {
  std::string value;
  // The length is explicit because a plain C string would end at the NUL: 9 characters of realm,
  // the NUL, and 10 for the comma and nonce make 20.
  std::string challenge("realm=\"r\"\0,nonce=\"n\"", 20);
  EXPECT_EQ(ExtractQuotedField(challenge, "nonce", &value), -1);
}

// The example exchange of RFC 2831 (an IMAP login as chris).
TEST(DigestMd5ResponseTest, ReproducesTheRfc2831Example) {
  Md5Digest md5;
  unsigned char secret[16];
  std::memcpy(secret, md5.Digest("chris:elwood.innosoft.com:secret"), 16);
  char response[33];
  EXPECT_EQ(DigestMd5Response(response, secret, "OA6MG9tEQGm2hh", 1, "OA6MHXh6VqTrRk", "auth",
                              nullptr, "imap/elwood.innosoft.com", DigestSide::kClient),
            0);
  EXPECT_STREQ(response, "d388dad90d4bbd760a152321f2143af7");
  // The server's value takes the same inputs but leaves out the "AUTHENTICATE" word, so it differs
  // from the client's. The empty authzid here and the null one above both mean none.
  DigestMd5Response(response, secret, "OA6MG9tEQGm2hh", 1, "OA6MHXh6VqTrRk", "auth", "",
                    "imap/elwood.innosoft.com", DigestSide::kServer);
  EXPECT_STREQ(response, "ea40f60335c427b5527b84dbabcdfffd");
}

TEST(DigestMd5ResponseTest, AnAuthzidAndAnotherQopChangeTheValue) {
  unsigned char secret[16] = {};
  char plain[33];
  char withId[33];
  char integrity[33];
  // Each later call changes one argument of this one, so a different value can only come from that
  // argument.
  DigestMd5Response(plain, secret, "n", 1, "c", "auth", nullptr, "smtp/h", DigestSide::kClient);
  DigestMd5Response(withId, secret, "n", 1, "c", "auth", "admin", "smtp/h", DigestSide::kClient);
  DigestMd5Response(integrity, secret, "n", 1, "c", "auth-int", nullptr, "smtp/h",
                    DigestSide::kClient);
  EXPECT_STRNE(plain, withId);
  // "auth-int" enters the hash twice, as the qop itself and through the suffix it adds to the
  // second part.
  EXPECT_STRNE(plain, integrity);
  // Also shows that the NUL sits right after the 32 digits.
  EXPECT_EQ(std::strlen(plain), 32u);
}

TEST(EscapeQuotedTest, EscapesQuotesAndBackslashes) {
  EXPECT_EQ(EscapeQuoted("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(EscapeQuoted("plain"), "plain");
}

}  // namespace
}  // namespace qv
