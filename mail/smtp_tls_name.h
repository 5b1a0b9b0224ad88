#pragma once

#include <string_view>

#include "mail/smtp_settings.h"

namespace qv {

// The names of the transport security choices, as the e-mail settings file
// and the e-mail page write them: "auto", "starttls", "implicit", "off".

// True (and `tls` set) when `text` is exactly one of the names.
bool ParseSmtpTls(std::string_view text, SmtpTls* tls);
const char* SmtpTlsName(SmtpTls tls);

}  // namespace qv
