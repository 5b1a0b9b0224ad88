/*
 * Compares bodies with their form on the wire, including text that must pass unchanged.
 */
#include "mail/mail_body.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(DotStuffBodyTest, DoublesLeadingDotsAndEndsLinesWithCrLf) {
  // The last row shows that a lone CR starts no new line, so the dot after it stays single.
  const struct {
    const char* body;
    const char* sent;
  } cases[] = {
      {"plain text", "plain text"},
      {"first\r\n.\r\nthird", "first\r\n..\r\nthird"},
      {".starts", "..starts"},
      {"a\r\n..two", "a\r\n...two"},
      {"bare\n.\nlf", "bare\r\n..\r\nlf"},
      {"mid.dle. dots", "mid.dle. dots"},
      {"ends\r\n", "ends\r\n"},
      {"", ""},
      {"cr\r.only", "cr\r.only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DotStuffBody(c.body), c.sent);
  }
}

}  // namespace
}  // namespace qv
