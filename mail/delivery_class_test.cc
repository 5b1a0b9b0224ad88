/*
 * Checks ClassifyDelivery row by row: each row gives a session's result code, the server's last
 * reply code and the class expected from the pair.
 */
#include "mail/delivery_class.h"

#include <gtest/gtest.h>

#include "mail/smtp_result.h"

namespace qv {
namespace {

// Many results appear with several reply codes because the reply decides between trying again and
// giving up: a refused sender is temporary with 451 or with no reply, and refused with 550. A
// greeting stays temporary even with 554, since the reply is not looked at there. A message
// refused after 354 is temporary because only 500 to 599 counts as lasting.
TEST(DeliveryClassTest, EveryResultCodeHasItsClass) {
  using C = DeliveryClass;
  const struct {
    const char* name;
    int result;
    // 0 stands for a session in which no reply was read, such as a time-out.
    int replyCode;
    DeliveryClass expected;
  } cases[] = {
      {"delivered", kSmtpOk, 250, C::kDelivered},
      {"no connection", kSmtpNoConnection, 0, C::kTemporary},
      {"no common AUTH mechanism", kSmtpNoConnection, 250, C::kSettings},
      {"greeting timed out", kSmtpNoGreeting, 0, C::kTemporary},
      {"greeting 421", kSmtpNoGreeting, 421, C::kTemporary},
      {"greeting 554", kSmtpNoGreeting, 554, C::kTemporary},
      {"EHLO 421", kSmtpEhloRefused, 421, C::kTemporary},
      {"EHLO 550", kSmtpEhloRefused, 550, C::kSettings},
      {"HELO timed out", kSmtpHeloRefused, 0, C::kTemporary},
      {"HELO 501", kSmtpHeloRefused, 501, C::kSettings},
      {"MAIL FROM 451", kSmtpSenderRefused, 451, C::kTemporary},
      {"MAIL FROM 550", kSmtpSenderRefused, 550, C::kRefused},
      {"MAIL FROM timed out", kSmtpSenderRefused, 0, C::kTemporary},
      {"every RCPT TO 450", kSmtpNoRecipientAccepted, 450, C::kTemporary},
      {"every RCPT TO 550", kSmtpNoRecipientAccepted, 550, C::kRefused},
      {"DATA 554", kSmtpDataRefused, 554, C::kRefused},
      {"DATA 451", kSmtpDataRefused, 451, C::kTemporary},
      {"message 552", kSmtpMessageRefused, 552, C::kRefused},
      {"message 452", kSmtpMessageRefused, 452, C::kTemporary},
      {"closed after 354", kSmtpMessageRefused, 354, C::kTemporary},
      {"AUTH refused 504", kSmtpAuthNotStarted, 504, C::kSettings},
      {"AUTH 454", kSmtpAuthNotStarted, 454, C::kTemporary},
      {"LOGIN user 535", kSmtpAuthUserRefused, 535, C::kSettings},
      {"authentication failed 535", kSmtpAuthFailed, 535, C::kSettings},
      {"authentication 454", kSmtpAuthFailed, 454, C::kTemporary},
      {"authentication timed out", kSmtpAuthFailed, 0, C::kTemporary},
      {"unsafe text", kSmtpUnsafeText, 0, C::kSettings},
      {"TLS required, not offered", kSmtpTlsUnavailable, 250, C::kSettings},
      {"TLS check failed", kSmtpTlsFailed, 220, C::kSettings},
      {"unknown code", -7, 0, C::kSettings},
      {"unknown code, 4xx", -7, 421, C::kTemporary},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassifyDelivery(c.result, c.replyCode), c.expected);
  }
}

}  // namespace
}  // namespace qv
