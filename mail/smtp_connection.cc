/*
 * Cuts the received byte stream into whole SMTP replies. ReadReply first looks for a complete
 * reply in m_pending and receives more only while there is none; what follows the reply stays in
 * m_pending for the next call. A read that fails sets m_outOfStep, which nothing here clears
 * again.
 */
#include "mail/smtp_connection.h"

#include <chrono>
#include <utility>

namespace qv {
namespace {

constexpr int kChallengeCode = 334;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A line (without its line end) that another line of the same reply
// follows: three digits and a hyphen.
bool IsContinuationLine(std::string_view line) {
  // The length is tested first, so a bare "354" is never indexed past its end. A line that starts
  // with no code is not a continuation either, and so ends the reply.
  return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         line[3] == '-';
}

int ReplyCode(std::string_view text) {
  if (text.size() < 3 || !IsDigit(text[0]) || !IsDigit(text[1]) || !IsDigit(text[2])) return 0;
  return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

}  // namespace

std::string_view SmtpReply::LastLine() const {
  // The result points into `text`, so it must not outlive the reply.
  std::string_view all = text;
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.remove_suffix(1);
  size_t start = all.rfind('\n');
  return start == std::string_view::npos ? all : all.substr(start + 1);
}

SmtpConnection::SmtpConnection(std::unique_ptr<SmtpTransport> transport, int waitUs)
    : m_base(std::move(transport)), m_waitUs(waitUs) {}

int SmtpConnection::SendText(std::string_view text) {
  return Active().Send(text.data(), static_cast<int>(text.size()), m_waitUs);
}

// In "250-a\r\n250 b\r\n" the first line feed is at 6 and its line continues; the second is at 13
// and ends the reply, giving 14.
size_t SmtpConnection::CompleteReplyLength() const {
  size_t start = 0;
  for (;;) {
    size_t end = m_pending.find('\n', start);
    if (end == std::string::npos) return 0;
    std::string_view line(m_pending.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!IsContinuationLine(line)) return end + 1;
    start = end + 1;
  }
}

bool SmtpConnection::ReadReply(SmtpReply* reply) {
  *reply = SmtpReply{};
  if (m_outOfStep) return false;
  using Clock = std::chrono::steady_clock;
  // One deadline for the whole reply, so a server that trickles bytes cannot renew the wait with
  // each receive.
  const Clock::time_point giveUp = Clock::now() + std::chrono::microseconds(m_waitUs);
  size_t length = CompleteReplyLength();
  while (length == 0) {
    long long leftUs =
        std::chrono::duration_cast<std::chrono::microseconds>(giveUp - Clock::now()).count();
    if (m_pending.size() >= kMaxReplyBytes || leftUs <= 0) break;
    char buffer[kReceiveSize];
    int count = Active().Receive(buffer, sizeof buffer, static_cast<int>(leftUs));
    if (count < 1) break;
    m_pending.append(buffer, static_cast<size_t>(count));
    length = CompleteReplyLength();
  }
  // A single receive can carry m_pending past the bound, so a reply that is complete by then still
  // has its length checked.
  if (length == 0 || length > kMaxReplyBytes) {
    m_outOfStep = true;
    m_pending.clear();
    return false;
  }
  reply->text = m_pending.substr(0, length);
  reply->code = ReplyCode(reply->text);
  m_pending.erase(0, length);
  if (reply->code != kChallengeCode) m_lastReplyLine = reply->LastLine();
  return true;
}

void SmtpConnection::Protect(std::unique_ptr<SmtpTransport> upper) {
  m_pending.clear();
  m_upper = std::move(upper);
}

}  // namespace qv
