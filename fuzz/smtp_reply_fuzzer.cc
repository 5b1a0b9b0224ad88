// The SMTP reply reading on any bytes a server sends. The first four input
// bytes choose how the rest is cut into receives and which readers take the
// replies; the rest is what the server sends.
//
// Every reply read is whole (lines "ddd-..." up to one that is not), the
// replies read one after another are the leading bytes of the stream, none
// that fits the bound is given up on, and the same replies come however the
// bytes are cut into receives. The readers the session uses agree with the
// reply they read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/equals_ignoring_case.h"
#include "mail/smtp_connection.h"
#include "mail/smtp_reply_readers.h"
#include "testing/scripted_transport.h"

namespace {

constexpr size_t kHeaderBytes = 4;
constexpr int kSteps = 4;
constexpr int kChallengeCode = 334;

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Lines of `text`, each without its LF (and a CR before it); a last piece
// without LF counts as a line too.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

bool Continues(std::string_view line) {
  return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
         line[3] == '-';
}

// The length of the first whole reply at the start of `stream`, or 0: found
// here line by line, apart from the connection's own search.
size_t FirstReplyLength(std::string_view stream) {
  size_t start = 0;
  for (;;) {
    const size_t end = stream.find('\n', start);
    if (end == std::string_view::npos) return 0;
    std::string_view line = stream.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!Continues(line)) return end + 1;
    start = end + 1;
  }
}

void CheckReply(const qv::SmtpReply& reply) {
  Require(!reply.text.empty() && reply.text.back() == '\n');
  Require(reply.text.size() <= static_cast<size_t>(qv::SmtpConnection::kMaxReplyBytes));
  const std::vector<std::string_view> lines = LinesOf(reply.text);
  for (size_t i = 0; i + 1 < lines.size(); ++i) Require(Continues(lines[i]));
  Require(!Continues(lines.back()));
  const std::string_view text = reply.text;
  const bool coded = text.size() >= 3 && IsDigit(text[0]) && IsDigit(text[1]) && IsDigit(text[2]);
  const int code = coded ? (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0') : 0;
  Require(reply.code == code);
  Require(reply.LastLine().find('\n') == std::string_view::npos);
}

struct Reading {
  std::vector<qv::SmtpReply> replies;
  std::string lastReplyLine;
};

// A connection whose receives hand out the pieces in turn. An empty piece
// would read as the end of the stream, so there is none.
qv::SmtpConnection Over(const std::vector<std::string>& pieces) {
  std::vector<std::string> received;
  for (const std::string& piece : pieces) {
    if (!piece.empty()) received.push_back(piece);
  }
  return qv::SmtpConnection(std::make_unique<qv::ScriptedTransport>(std::move(received)));
}

// Every reply the connection gives, until its first failure.
Reading ReadAll(qv::SmtpConnection connection) {
  Reading reading;
  qv::SmtpReply reply;
  while (connection.ReadReply(&reply)) reading.replies.push_back(reply);
  Require(reply.code == 0 && reply.text.empty());
  // Once out of step, it stays so.
  Require(!connection.ReadReply(&reply));
  reading.lastReplyLine = connection.LastReplyLine();
  return reading;
}

bool SameReplies(const Reading& a, const Reading& b) {
  if (a.replies.size() != b.replies.size() || a.lastReplyLine != b.lastReplyLine) return false;
  for (size_t i = 0; i < a.replies.size(); ++i) {
    if (a.replies[i].text != b.replies[i].text || a.replies[i].code != b.replies[i].code) {
      return false;
    }
  }
  return true;
}

// Whether `word` follows the first line of the reply (which names the
// server and offers nothing), compared with or without case.
bool OfferedAfterFirstLine(const std::string& text, std::string_view word, bool anyCase) {
  const size_t first = text.find('\n');
  if (first == std::string::npos) return false;
  const std::string_view rest = std::string_view(text).substr(first + 1);
  if (!anyCase) return rest.find(word) != std::string_view::npos;
  for (size_t at = 0; at + word.size() <= rest.size(); ++at) {
    if (qv::EqualsIgnoringCase(rest.substr(at, word.size()), word)) return true;
  }
  return false;
}

// One reader, picked by `kind`, on the next reply; `expected` is the reply
// the whole stream gives at this place, null past the last one.
void CheckReader(int kind, qv::SmtpConnection& connection, const qv::SmtpReply* expected) {
  switch (kind) {
    case 0:
      Require(qv::ExpectReply(connection, 220) == (expected != nullptr && expected->code == 220));
      return;
    case 1: {
      std::string text = "left over";
      const bool fits = expected != nullptr && expected->text.size() >= 4 && expected->text.size() < 1024;
      Require(qv::ReadChallenge(connection, kChallengeCode, &text) ==
              (fits && expected->code == kChallengeCode));
      Require(text == (fits ? expected->text.substr(4) : std::string()));
      return;
    }
    case 2: {
      qv::SmtpExtensions offered;
      offered.plain = offered.login = offered.cramMd5 = offered.digestMd5 = offered.startTls = true;
      const bool ok = qv::ReadEhloReply(connection, 250, &offered);
      Require(ok == (expected != nullptr && expected->code == 250));
      if (!ok) {
        Require(!offered.plain && !offered.login && !offered.cramMd5 && !offered.digestMd5 &&
                !offered.startTls);
        return;
      }
      const std::string& text = expected->text;
      Require(!offered.plain || OfferedAfterFirstLine(text, "PLAIN", false));
      Require(!offered.login || OfferedAfterFirstLine(text, "LOGIN", false));
      Require(!offered.cramMd5 || OfferedAfterFirstLine(text, "CRAM-MD5", false));
      Require(!offered.digestMd5 || OfferedAfterFirstLine(text, "DIGEST-MD5", false));
      Require(!offered.startTls || OfferedAfterFirstLine(text, "STARTTLS", true));
      return;
    }
    default: {
      qv::SmtpReply reply;
      const bool ok = connection.ReadReply(&reply);
      Require(ok == (expected != nullptr));
      if (ok) Require(reply.text == expected->text && reply.code == expected->code);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + kHeaderBytes, size - kHeaderBytes);
  const size_t cut = (data[0] | static_cast<size_t>(data[1]) << 8) % (stream.size() + 1);
  const size_t chunk = 1 + data[2] % 16;
  const uint8_t script = data[3];

  const Reading whole = ReadAll(Over({stream}));
  std::string taken;
  for (const qv::SmtpReply& reply : whole.replies) {
    CheckReply(reply);
    taken += reply.text;
  }
  Require(std::string_view(stream).starts_with(taken));
  // The reading stopped for a reason: what is left holds no whole reply
  // within the bound.
  const size_t next = FirstReplyLength(std::string_view(stream).substr(taken.size()));
  Require(next == 0 || next > static_cast<size_t>(qv::SmtpConnection::kMaxReplyBytes));
  std::string expectedLastLine;
  for (const qv::SmtpReply& reply : whole.replies) {
    if (reply.code != kChallengeCode) expectedLastLine = reply.LastLine();
  }
  Require(whole.lastReplyLine == expectedLastLine);

  Require(SameReplies(whole, ReadAll(Over({stream.substr(0, cut), stream.substr(cut)}))));
  std::vector<std::string> chunks;
  for (size_t at = 0; at < stream.size(); at += chunk) chunks.push_back(stream.substr(at, chunk));
  Require(SameReplies(whole, ReadAll(Over(chunks))));

  qv::SmtpConnection connection = Over({stream.substr(0, cut), stream.substr(cut)});
  for (int step = 0; step < kSteps; ++step) {
    const size_t index = static_cast<size_t>(step);
    CheckReader((script >> (2 * step)) & 3, connection,
                index < whole.replies.size() ? &whole.replies[index] : nullptr);
  }
  return 0;
}
