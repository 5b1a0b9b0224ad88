/*
 * Delivers one mail message over one SMTP connection and turns the outcome into text. Run checks
 * the inputs, connects and hands over to Converse, which goes through the greeting, EHLO or HELO,
 * TLS and login where wanted, then the envelope and the message. Steps report by result code, and
 * a code other than kSmtpOk from Greet or StartTls ends the conversation early. Run then notes the
 * TLS state, sends QUIT where the stream still allows it and keeps the last reply before it drops
 * the connection. LastReplyCode, Summary and Cause read that kept state, so they are meant for use
 * after Run has returned.
 */
#include "mail/smtp_session.h"

#include <cstdio>
#include <string_view>

#include "mail/mail_body.h"
#include "mail/mail_headers.h"
#include "mail/plain_transport.h"
#include "mail/settings_text.h"
#include "mail/smtp_auth.h"
#include "mail/smtp_result.h"
#include "mail/tls_transport.h"
#include "platform/file_system.h"
#include "platform/trusted_certificates.h"

namespace qv {
namespace {

constexpr int kReady = 220;
constexpr int kOk = 250;
constexpr int kStartInput = 354;
constexpr char kDefaultSubject[] = "corvane tech raid system information";
constexpr char kHostNameFallback[] = "localhost";
constexpr int kMessageIdBytes = 16;
// Applied separately to the cause, the TLS state and the last reply, so one summary line can hold
// up to three parts of this length.
constexpr size_t kMaxSummaryReply = 300;

// A value that goes into a command or header line must not be able to end
// that line and start another.
bool IsLineSafe(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it and a NUL in the text would go unnoticed.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Control bytes of the server's text become '?', so the summary stays one
// line.
std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, compare below
    // 0x20 and turn UTF-8 text into question marks.
    auto byte = static_cast<unsigned char>(c);
    out.push_back(byte < 0x20 || byte == 0x7F ? '?' : c);
  }
  return out;
}

std::string Format(const char* format, std::string_view a, std::string_view b = {}) {
  // The copies give "%s" the terminating NUL that a string_view does not promise. A format with a
  // single "%s" leaves `second` unread, which printf permits.
  std::string first(a);
  std::string second(b);
  int size = std::snprintf(nullptr, 0, format, first.c_str(), second.c_str());
  // The first snprintf only measures. The extra byte takes the NUL that the second one writes, and
  // the resize drops it again.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, first.c_str(), second.c_str());
  text.resize(static_cast<size_t>(size));
  return text;
}

// The three-digit code a reply line begins with, 0 when there is none.
int ReplyCodeOf(std::string_view reply) {
  if (reply.size() < 3) return 0;
  // Built digit by digit: "250 ok" gives 2, 25, 250. What follows the third digit is not looked
  // at, so "250-" and "250 " read alike.
  int code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    char c = reply[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

SmtpSession::SmtpSession(const SmtpSettings& settings,
                         const std::vector<MailRecipient>& recipients,
                         const MailMessage& message, const SmtpEnvironment& environment)
    : m_settings(settings),
      m_recipients(recipients),
      m_message(message),
      m_environment(environment) {}

bool SmtpSession::Wants(const MailRecipient& recipient) const {
  // Levels are bit masks: a recipient with byLevel 6 takes part in a message with levelBit 4 (6 &
  // 4 = 4), one with byLevel 1 does not. The check, the envelope and the To header all ask here,
  // so they agree on who takes part.
  return (recipient.byLevel & m_message.levelBit) != 0;
}

bool SmtpSession::InputsAreSafe() const {
  if (!IsLineSafe(FieldText(m_settings.szSMTPServer)) ||
      !IsLineSafe(FieldText(m_settings.szMailFrom)) ||
      !IsLineSafe(FieldText(m_settings.szLoginName)) || !IsLineSafe(m_message.subject)) {
    return false;
  }
  // Recipients who take no part are skipped, since their text is never written to the connection;
  // a bad entry for another level does not block this message.
  for (const MailRecipient& recipient : m_recipients) {
    if (Wants(recipient) && (!IsLineSafe(FieldText(recipient.szMailAddress)) ||
                             !IsLineSafe(FieldText(recipient.szName)))) {
      return false;
    }
  }
  return true;
}

int SmtpSession::Run() {
  // Must come before Connect, so that a refused input causes no network traffic at all.
  if (!InputsAreSafe()) return kSmtpUnsafeText;
  std::unique_ptr<PlainTransport> plain =
      PlainTransport::Connect(*m_environment.sockets, std::string(FieldText(m_settings.szSMTPServer)),
                              m_settings.uPort, m_environment.connectWaitUs,
                              m_environment.cancel, &m_connectFailure);
  if (!plain) return kSmtpNoConnection;
  // Read now because the next line moves the transport away; Authenticate needs the answer later.
  m_isLoopback = plain->IsLoopback();
  m_connection = std::make_unique<SmtpConnection>(std::move(plain), m_environment.waitUs);
  int result = Converse();
  // A failed handshake leaves m_tlsFailure set and the stream unprotected. Neither branch runs
  // then, m_tlsState stays empty and Summary leaves the TLS part out, as the cause already tells
  // it.
  if (m_connection->IsProtected()) {
    m_tlsState = m_tlsUnverified.empty() ? "TLS verified" : "TLS not verified: " + m_tlsUnverified;
  } else if (m_tlsFailure.empty()) {
    m_tlsState = "no TLS";
  }
  if (m_canQuit) m_connection->SendText("QUIT\r\n");
  // The reply to QUIT is not read, so this is still the reply to the last real step. It has to be
  // copied before reset() destroys the connection that holds it.
  m_lastReply = m_connection->LastReplyLine();
  m_connection.reset();
  return result;
}

int SmtpSession::Converse() {
  // With implicit TLS the server sends even its 220 greeting inside the encrypted stream, so the
  // handshake comes before the first read.
  if (m_settings.tls == SmtpTls::kImplicit) {
    if (int result = StartTls(); result != kSmtpOk) return result;
  }
  bool anyWanted = false;
  for (const MailRecipient& recipient : m_recipients) anyWanted = anyWanted || Wants(recipient);
  // Nobody to write to counts as success. The greeting is left unread and Run goes straight to
  // QUIT.
  if (!anyWanted) return kSmtpOk;
  if (!ExpectReply(*m_connection, kReady)) return kSmtpNoGreeting;
  std::optional<std::string> hostName = m_environment.hostName();
  // The name goes into EHLO or HELO and into Message-ID, so one with a line break is replaced just
  // like a missing one.
  m_hostName = hostName && IsLineSafe(*hostName) ? *hostName : kHostNameFallback;
  if (int result = Greet(); result != kSmtpOk) return result;
  return SendEnvelope();
}

int SmtpSession::Greet() {
  // A login name is enough to ask for authentication, even when the bit in byAuth is clear.
  bool authWanted = (m_settings.byAuth & kSmtpAuthenticate) != 0 || m_settings.szLoginName[0] != 0;
  // Only EHLO tells whether STARTTLS is offered, so negotiating TLS needs it
  // as much as authenticating does.
  bool negotiatesTls = m_settings.tls == SmtpTls::kAuto || m_settings.tls == SmtpTls::kStartTls;
  if (!authWanted && !negotiatesTls) return SayHelo();
  std::string ehlo = Format("EHLO %s\r\n", m_hostName);
  m_connection->SendText(ehlo);
  if (!ReadEhloReply(*m_connection, kOk, &m_offered)) {
    // A server that knows only HELO can still take a mail that needs
    // neither TLS nor a login.
    if (m_settings.tls == SmtpTls::kAuto && !authWanted &&
        ReplyCodeOf(m_connection->LastReplyLine()) >= 500) {
      // Taken for a lasting refusal such as 502. If the server stayed silent, the last reply is
      // still the 220 greeting, so the test above fails and the session ends with
      // kSmtpEhloRefused.
      return SayHelo();
    }
    return kSmtpEhloRefused;
  }
  if (negotiatesTls) {
    if (int result = NegotiateTls(ehlo); result != kSmtpOk) return result;
  }
  return authWanted ? Authenticate() : kSmtpOk;
}

int SmtpSession::SayHelo() {
  m_connection->SendText(Format("HELO %s\r\n", m_hostName));
  return ExpectReply(*m_connection, kOk) ? kSmtpOk : kSmtpHeloRefused;
}

int SmtpSession::NegotiateTls(const std::string& ehlo) {
  bool isAccepted = false;
  if (m_offered.startTls) {
    m_connection->SendText("STARTTLS\r\n");
    isAccepted = ExpectReply(*m_connection, kReady);
  }
  // This is where the two modes part: kStartTls gives up when STARTTLS is not offered or is
  // refused, while kAuto carries on unencrypted with the offers of the first EHLO.
  if (!isAccepted) return m_settings.tls == SmtpTls::kStartTls ? kSmtpTlsUnavailable : kSmtpOk;
  if (int result = StartTls(); result != kSmtpOk) return result;
  // What the server offered before TLS no longer counts.
  m_connection->SendText(ehlo);
  return ReadEhloReply(*m_connection, kOk, &m_offered) ? kSmtpOk : kSmtpEhloRefused;
}

std::string SmtpSession::TrustedCertificates() const {
  std::string path(FieldText(m_settings.szCaFile));
  if (path.empty()) {
    // A system whose trust is a certificate store (Windows) gives it here;
    // otherwise the system's trust file is read.
    std::string system = SystemTrustedCertificatesPem();
    if (!system.empty()) return system;
    path = TlsTransport::SystemTrustFile();
  }
  std::string pem;
  // A configured file that cannot be read gives an empty string; the system's certificates are not
  // tried in its place.
  if (!m_environment.files->ReadAll(path, &pem)) return {};
  return pem;
}

int SmtpSession::StartTls() {
  auto tls = std::make_unique<TlsTransport>(m_connection->Base());
  std::string trusted = TrustedCertificates();
  // `auto` is opportunistic: a certificate that does not pass the check
  // still gives an encrypted stream (never plain text after it); the
  // modes that ask for TLS check strictly.
  const TlsTransport::Check check = m_settings.tls == SmtpTls::kAuto
                                        ? TlsTransport::Check::kOpportunistic
                                        : TlsTransport::Check::kStrict;
  if (!tls->Handshake(std::string(FieldText(m_settings.szSMTPServer)), trusted,
                      m_environment.waitUs, &m_tlsFailure, check, &m_tlsUnverified)) {
    // After a broken handshake the two ends no longer agree on what the bytes mean, so Run must
    // not write a QUIT into the stream.
    m_canQuit = false;
    return kSmtpTlsFailed;
  }
  // The connection switches to TLS only after the handshake succeeded; until then it keeps the
  // plain transport that the handshake runs over.
  m_connection->Protect(std::move(tls));
  return kSmtpOk;
}

int SmtpSession::Authenticate() {
  // Without TLS, mechanisms that send the password itself are kept to a
  // server on this machine unless the settings allow them.
  bool mayShowPassword =
      m_connection->IsProtected() || m_isLoopback || m_settings.allowPlainText;
  using Exchange = int (*)(SmtpConnection&, const SmtpSettings&);
  // The order here decides which mechanism goes first, not the order in the server's offer: "AUTH
  // PLAIN CRAM-MD5" still starts with CRAM-MD5.
  const struct {
    bool isOffered;
    Exchange run;
  } mechanisms[] = {
      {m_offered.login && mayShowPassword, AuthLogin},
      {m_offered.cramMd5, AuthCramMd5},
      {m_offered.plain && mayShowPassword, AuthPlain},
      {m_offered.digestMd5, AuthDigestMd5},
  };
  // Stays the result when no mechanism qualifies. CauseWords therefore has to tell this case from
  // a failed connect.
  int result = kSmtpNoConnection;
  bool anyTried = false;
  for (const auto& mechanism : mechanisms) {
    if (!mechanism.isOffered) continue;
    anyTried = true;
    // Each failure overwrites the one before, so the caller gets the code of the last mechanism
    // tried.
    result = mechanism.run(*m_connection, m_settings);
    if (result == kSmtpOk) break;
  }
  m_passwordWithheld = !anyTried && !mayShowPassword && (m_offered.login || m_offered.plain);
  return result;
}

int SmtpSession::SendEnvelope() {
  m_connection->SendText(Format("MAIL FROM:<%s>\r\n", FieldText(m_settings.szMailFrom)));
  if (!ExpectReply(*m_connection, kOk)) return kSmtpSenderRefused;
  int accepted = 0;
  for (const MailRecipient& recipient : m_recipients) {
    if (!Wants(recipient)) continue;
    m_connection->SendText(Format("RCPT TO:<%s>\r\n", FieldText(recipient.szMailAddress)));
    if (ExpectReply(*m_connection, kOk)) ++accepted;
  }
  // One accepted recipient is enough to go on; the refused ones do not change the result.
  if (accepted == 0) return kSmtpNoRecipientAccepted;
  m_connection->SendText(Format("%s\r\n", "DATA"));
  if (!ExpectReply(*m_connection, kStartInput)) return kSmtpDataRefused;
  SendMessage();
  return ExpectReply(*m_connection, kOk) ? kSmtpOk : kSmtpMessageRefused;
}

void SmtpSession::SendMessage() {
  std::string_view from = FieldText(m_settings.szMailFrom);
  m_connection->SendText(Format("From: \"%s\"<%s>\r\n", from, from));
  std::vector<std::string> addresses;
  for (const MailRecipient& recipient : m_recipients) {
    // Chosen by level and not by the server's answer to RCPT, so a refused recipient still appears
    // in To.
    if (!Wants(recipient)) continue;
    addresses.push_back(Format("%s <%s>", FieldText(recipient.szName),
                               FieldText(recipient.szMailAddress)));
  }
  m_connection->SendText(FoldedToHeader(addresses));
  std::string_view subject =
      m_message.subject.empty() ? std::string_view(kDefaultSubject) : m_message.subject;
  // The leading CRLF ends the To header, which FoldedToHeader leaves open.
  m_connection->SendText("\r\nSubject: " + EncodeHeaderText(subject) + "\r\n");
  m_connection->SendText(HeaderBlock());
  // The first CRLF is the empty line between headers and body. Dot stuffing keeps a body line "."
  // from ending the message early: it goes out as "..", and only the final "." line ends the data.
  std::string body = "\r\n" + DotStuffBody(m_message.body) + "\r\n.\r\n";
  m_connection->SendText(body);
}

// The headers after Subject: Date and X-Mailer, then the message's identity
// and its MIME description.
std::string SmtpSession::HeaderBlock() const {
  std::string block = Format("Date: %s\r\nX-Mailer: Quillmark-SMTP v1.0\r\n",
                             m_environment.date());
  block.append(Format("Message-ID: <%s@%s>\r\n", m_environment.randomToken(kMessageIdBytes),
                      m_hostName));
  block.append("MIME-Version: 1.0\r\n");
  block.append(Format("Content-Type: text/plain; charset=%s\r\n", BodyCharset(m_message.body)));
  block.append("Content-Transfer-Encoding: 8bit\r\n");
  return block;
}

int SmtpSession::LastReplyCode() const { return ReplyCodeOf(m_lastReply); }

std::string SmtpSession::Summary(int result) const {
  char code[16];
  // The cast shows negative codes as their 32-bit pattern: -1 becomes 0xFFFFFFFF. The text takes
  // 10 characters and a NUL, which fits the buffer.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
  std::string line = "SMTP session with ";
  // The name needs Printable too, because a session refused for a line break in the server name is
  // also summarized.
  line.append(Printable(FieldText(m_settings.szSMTPServer), sizeof m_settings.szSMTPServer));
  line.append(":").append(std::to_string(m_settings.uPort));
  line.append(" ended with ").append(code);
  if (result != kSmtpOk) {
    line.append(" (").append(Printable(CauseWords(result), kMaxSummaryReply)).append(")");
  }
  if (!m_tlsState.empty()) line.append("; ").append(Printable(m_tlsState, kMaxSummaryReply));
  line.append("; last reply: ");
  line.append(m_lastReply.empty() ? "none" : Printable(m_lastReply, kMaxSummaryReply));
  return line;
}

// What a result code means for this session, in words.
std::string SmtpSession::CauseWords(int result) const {
  // A step fails on a refusal (4xx, 5xx); a success code there is the
  // reply to an earlier step, so this one got none.
  const int code = LastReplyCode();
  // Nothing precedes the greeting, so there any code at all is the server's answer, even a wrong
  // 2xx. For later steps a leftover 220 or 354 means silence.
  const bool answered = result == kSmtpNoGreeting ? code != 0 : code >= 400;
  const std::string silent = "the server did not answer within " + WaitText(m_environment.waitUs);
  switch (result) {
    case kSmtpOk:
      return {};
    // Three situations share this code: no connection, a password held back, and no usable
    // mechanism. The order of the tests tells them apart.
    case kSmtpNoConnection:
      if (!m_connectFailure.empty()) return m_connectFailure;
      if (m_passwordWithheld) {
        return "the server offers only PLAIN/LOGIN without TLS; the password was not sent";
      }
      return "the server offers no login mechanism this client knows";
    case kSmtpNoGreeting:
      return answered ? "the server did not greet with 220" : silent;
    case kSmtpEhloRefused:
      return answered ? "the server refused EHLO" : silent;
    case kSmtpHeloRefused:
      return answered ? "the server refused HELO" : silent;
    case kSmtpSenderRefused:
      return answered ? "the server refused the sender address" : silent;
    case kSmtpNoRecipientAccepted:
      return answered ? "the server refused every recipient" : silent;
    case kSmtpDataRefused:
      return answered ? "the server refused DATA" : silent;
    case kSmtpMessageRefused:
      return answered ? "the server refused the message" : silent;
    case kSmtpAuthNotStarted:
    case kSmtpAuthUserRefused:
    case kSmtpAuthFailed:
      return answered ? "the server refused the login" : silent;
    case kSmtpUnsafeText:
      return "a setting or recipient holds a line break";
    case kSmtpTlsUnavailable:
      return "TLS is required but the server does not offer STARTTLS";
    case kSmtpTlsFailed:
      return "TLS failed: " + (m_tlsFailure.empty() ? std::string("the handshake broke")
                                                    : m_tlsFailure);
    default:
      return "the session failed";
  }
}

std::string SmtpSession::Cause(int result) const {
  std::string words = CauseWords(result);
  if (words.empty()) return words;
  // The refusing reply, where the server gave one that the words stand for.
  const bool refusal = LastReplyCode() >= 400 && m_connectFailure.empty() &&
                       result != kSmtpTlsFailed && result != kSmtpTlsUnavailable &&
                       result != kSmtpUnsafeText && !m_passwordWithheld;
  if (refusal) words.append(": ").append(Printable(m_lastReply, kMaxSummaryReply));
  return words;
}

}  // namespace qv
