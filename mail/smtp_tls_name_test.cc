/*
 * Checks that names read back to their values and that near misses are refused.
 */
#include "mail/smtp_tls_name.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(SmtpTlsNameTest, NamesReadBackAndOnlyExactNamesAreRead) {
  for (SmtpTls tls : {SmtpTls::kAuto, SmtpTls::kStartTls, SmtpTls::kImplicit, SmtpTls::kOff}) {
    SmtpTls read = SmtpTls::kAuto;
    ASSERT_TRUE(ParseSmtpTls(SmtpTlsName(tls), &read));
    EXPECT_EQ(read, tls);
  }
  // kOff rather than kAuto, so a failed parse that stored the default would show.
  SmtpTls untouched = SmtpTls::kOff;
  for (const char* text : {"", "AUTO", "tls", "off "}) {
    EXPECT_FALSE(ParseSmtpTls(text, &untouched));
    EXPECT_EQ(untouched, SmtpTls::kOff);
  }
}

}  // namespace
}  // namespace qv
