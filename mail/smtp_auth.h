#pragma once

#include <string_view>

#include "mail/smtp_connection.h"
#include "mail/smtp_settings.h"

namespace qv {

// The four SASL exchanges of the SMTP client. Each runs on the session's
// connection right after EHLO, uses szLoginName and szPassword (DIGEST-MD5
// also szSMTPServer) and returns 0 when the server answered 235, else
// kSmtpAuthNotStarted, kSmtpAuthUserRefused or kSmtpAuthFailed. A failed
// exchange leaves the connection open for the next mechanism.
//
// Threading: the session's thread.

int AuthLogin(SmtpConnection& connection, const SmtpSettings& settings);
int AuthCramMd5(SmtpConnection& connection, const SmtpSettings& settings);
int AuthPlain(SmtpConnection& connection, const SmtpSettings& settings);

// With a fresh random client nonce.
int AuthDigestMd5(SmtpConnection& connection, const SmtpSettings& settings);
// With the given client nonce (a token of letters and digits).
int AuthDigestMd5(SmtpConnection& connection, const SmtpSettings& settings,
                  std::string_view cnonce);

}  // namespace qv
