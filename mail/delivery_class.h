#pragma once

namespace qv {

// What becomes of a queued event mail after one SMTP session.
enum class DeliveryClass {
  kDelivered,  // the server took the message: it leaves the spool
  kTemporary,  // no connection, a time-out or a 4xx reply: retried after a pause
  kSettings,   // the settings do not work with this server: kept until they change
  kRefused,    // the server refused the message itself (5xx): logged and dropped
};

// The class of a SendMail result code (mail/smtp_result.h), with the code of
// the server's last reply (0 when none was read) to tell a temporary refusal
// from a lasting one. Threading: a pure function.
DeliveryClass ClassifyDelivery(int result, int replyCode);

}  // namespace qv
