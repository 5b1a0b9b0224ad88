#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mail/mail_message.h"
#include "mail/smtp_connection.h"
#include "mail/smtp_environment.h"
#include "mail/smtp_reply_readers.h"
#include "mail/smtp_settings.h"

namespace qv {

// One SMTP session that delivers one message: connect, greet, protect the
// stream as the settings ask, authenticate when wanted, send the envelope
// and the message, and QUIT.
//
// Threading: one thread runs a session from start to end.
class SmtpSession {
 public:
  SmtpSession(const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
              const MailMessage& message, const SmtpEnvironment& environment);

  // Runs the whole session once; the result code.
  int Run();

  // The outcome as one line for the caller's log: the server, the result
  // code and the server's last reply line (challenges and what the client
  // sent are never part of it).
  std::string Summary(int result) const;

  // The code of the server's last reply (challenges left out), 0 when none
  // was read: tells a temporary refusal (4xx) from a lasting one (5xx).
  int LastReplyCode() const;

  // Why the session ended with `result`, in words, with the refusing reply
  // where there was one; empty for success.
  std::string Cause(int result) const;

 private:
  bool InputsAreSafe() const;
  int Converse();
  int Greet();
  int SayHelo();
  std::string CauseWords(int result) const;
  // STARTTLS when offered, then EHLO again inside TLS.
  int NegotiateTls(const std::string& ehlo);
  // The TLS handshake and the certificate check on the connection.
  int StartTls();
  int Authenticate();
  int SendEnvelope();
  void SendMessage();
  std::string HeaderBlock() const;
  bool Wants(const MailRecipient& recipient) const;
  std::string TrustedCertificates() const;

  SmtpSettings m_settings;
  std::vector<MailRecipient> m_recipients;
  MailMessage m_message;
  SmtpEnvironment m_environment;
  std::string m_hostName;
  std::unique_ptr<SmtpConnection> m_connection;
  SmtpExtensions m_offered;
  bool m_isLoopback = false;
  bool m_canQuit = true;      // false once a failed TLS handshake broke the stream
  std::string m_tlsFailure;   // why the handshake failed, for the summary
  std::string m_tlsUnverified;  // why an opportunistic session's certificate failed the check
  std::string m_tlsState;     // "TLS verified", "TLS not verified: ...", "no TLS", ...
  std::string m_connectFailure;  // why no connection was made
  bool m_passwordWithheld = false;  // only PLAIN/LOGIN offered without TLS
  std::string m_lastReply;    // kept after the connection ends
};

}  // namespace qv
