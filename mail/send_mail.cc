/*
 * Runs one SmtpSession from start to end on the calling thread and passes on its result code. The
 * shorter overload supplies the machine's own environment.
 */
#include "mail/send_mail.h"

#include "mail/smtp_session.h"

namespace qv {

int SendMail(const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
             const MailMessage& message, SmtpOutcome* outcome) {
  return SendMail(settings, recipients, message, outcome, SmtpEnvironment::System());
}

int SendMail(const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
             const MailMessage& message, SmtpOutcome* outcome,
             const SmtpEnvironment& environment) {
  SmtpSession session(settings, recipients, message, environment);
  int result = session.Run();
  // Filled after Run, whether it succeeded or not, while the session still exists to be asked.
  if (outcome != nullptr) {
    outcome->result = result;
    outcome->summary = session.Summary(result);
    outcome->replyCode = session.LastReplyCode();
    outcome->cause = session.Cause(result);
  }
  return result;
}

}  // namespace qv
