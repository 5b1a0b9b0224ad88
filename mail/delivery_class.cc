#include "mail/delivery_class.h"

#include "mail/smtp_result.h"

namespace qv {
namespace {

bool IsTemporaryReply(int replyCode) { return replyCode >= 400 && replyCode < 500; }
bool IsLastingReply(int replyCode) { return replyCode >= 500 && replyCode < 600; }

}  // namespace

DeliveryClass ClassifyDelivery(int result, int replyCode) {
  switch (result) {
    case kSmtpOk:
      return DeliveryClass::kDelivered;
    case kSmtpNoConnection:
      // The same code ends a session whose server offered no AUTH mechanism
      // this client can use; only then had the server replied at all.
      return replyCode == 0 ? DeliveryClass::kTemporary : DeliveryClass::kSettings;
    case kSmtpNoGreeting:
      return DeliveryClass::kTemporary;
    case kSmtpEhloRefused:
    case kSmtpHeloRefused:
    case kSmtpAuthNotStarted:
    case kSmtpAuthUserRefused:
    case kSmtpAuthFailed:
      // A server that is busy says so with a 4xx; a time-out has no reply.
      return IsLastingReply(replyCode) ? DeliveryClass::kSettings : DeliveryClass::kTemporary;
    case kSmtpSenderRefused:
    case kSmtpNoRecipientAccepted:
    case kSmtpDataRefused:
    case kSmtpMessageRefused:
      return IsLastingReply(replyCode) ? DeliveryClass::kRefused : DeliveryClass::kTemporary;
    case kSmtpUnsafeText:
    case kSmtpTlsUnavailable:
    case kSmtpTlsFailed:
      return DeliveryClass::kSettings;
    default:
      return IsTemporaryReply(replyCode) ? DeliveryClass::kTemporary : DeliveryClass::kSettings;
  }
}

}  // namespace qv
