#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mail/smtp_transport.h"

namespace qv {

// One server reply: its code (the three digits that start it; 0 when it has
// none) and its whole text, every line with its line end.
struct SmtpReply {
  int code = 0;
  std::string text;

  // The last line without its line end.
  std::string_view LastLine() const;
};

// The connection of one SMTP session: the transport stack (plain, then TLS
// over it after STARTTLS) and the bytes received but not yet taken by a
// reply.
//
// A reply is read to its last line (three digits and a blank, or three
// digits alone), however many receives that takes, within a byte bound and
// one time limit for the whole reply; bytes that follow it stay for the next
// reply. A reply that cannot be read whole leaves the exchange out of step,
// so every later read fails too rather than take a late rest as its answer.
//
// Threading: the session's thread only.
class SmtpConnection {
 public:
  static constexpr int kReceiveSize = 1024;       // bytes per receive
  static constexpr int kMaxReplyBytes = 4096;     // a longer reply is refused
  static constexpr int kWaitUs = 10'000'000;      // per reply and per send

  explicit SmtpConnection(std::unique_ptr<SmtpTransport> transport, int waitUs = kWaitUs);

  // Sends the whole text; the result of the transport's send.
  int SendText(std::string_view text);

  // Reads the next whole reply. False (code 0) on a timeout, a closed
  // stream, a reply beyond kMaxReplyBytes, or once an earlier read failed.
  bool ReadReply(SmtpReply* reply);

  // Layers `upper` (built over Base()) over the plain stream; later sends
  // and receives use it. Bytes received before it are dropped: they came
  // before the protection started and must not count as its replies.
  void Protect(std::unique_ptr<SmtpTransport> upper);
  bool IsProtected() const { return m_upper != nullptr; }

  // The last line of the last reply read, for the session's outcome line.
  // Challenges (334) are left out: they belong to the AUTH exchange.
  const std::string& LastReplyLine() const { return m_lastReplyLine; }

  SmtpTransport& Base() { return *m_base; }
  int WaitUs() const { return m_waitUs; }

 private:
  SmtpTransport& Active() { return m_upper ? *m_upper : *m_base; }
  // The length of the first whole reply in m_pending, or 0.
  size_t CompleteReplyLength() const;

  std::unique_ptr<SmtpTransport> m_base;
  std::unique_ptr<SmtpTransport> m_upper;  // destroyed before m_base
  std::string m_pending;
  std::string m_lastReplyLine;
  bool m_outOfStep = false;
  int m_waitUs;
};

}  // namespace qv
