#pragma once

#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "mail/smtp_environment.h"
#include "mail/smtp_settings.h"

namespace qv {

// How one SendMail call ended: its result code and one line for the
// caller's log (server, result code, the server's last reply line; never
// the password or the AUTH exchange).
struct SmtpOutcome {
  int result = 0;
  std::string summary;
  int replyCode = 0;  // the server's last reply code, 0 when none was read
  // Why the session failed, in words, with the refusing reply where there
  // was one; empty on success.
  std::string cause;
};

// Delivers `message` to every recipient whose byLevel has the message's
// level bit, in one SMTP session; returns its result code (mail/smtp_result.h).
// Blocks the calling thread for the whole session.
int SendMail(const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
             const MailMessage& message, SmtpOutcome* outcome = nullptr);
int SendMail(const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
             const MailMessage& message, SmtpOutcome* outcome,
             const SmtpEnvironment& environment);

}  // namespace qv
