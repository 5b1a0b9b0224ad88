#include "platform/scsi_socket_io.h"

#include <charconv>
#include <chrono>

#include "platform/scsi_socket_calls.h"

namespace qv::scsi_socket {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline, int timeoutMs) {
  // poll takes a negative time-out as "no limit".
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Once the deadline has passed this gives 0, so poll still checks once without waiting.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

Clock::time_point DeadlineIn(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

// Repeats the non-blocking `step` (given the bytes moved so far) until
// `size` bytes have moved, waiting (for room when `write`) only when a step
// would block: most requests and replies move in one call, without a wait.
// False on error, end of stream or time-out.
template <typename Step>
bool MoveAll(int fd, bool write, size_t size, int timeoutMs, Step step) {
  const auto deadline = DeadlineIn(timeoutMs);
  size_t done = 0;
  while (done < size) {
    long moved = step(done);
    if (moved == kWouldBlock) {
      if (!calls::WaitFor(fd, write, RemainingMs(deadline, timeoutMs))) return false;
      continue;
    }
    if (moved <= 0) return false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

// Two pieces of memory as one run of bytes, of which `done` have moved.
class TwoPieces {
 public:
  // iovec has only a non-const pointer; for sending, the memory is merely read.
  TwoPieces(const void* first, size_t firstSize, const void* second, size_t secondSize)
      : m_pieces{{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}} {}

  size_t Size() const { return m_pieces[0].size + m_pieces[1].size; }

  // The pieces' rest after `done` bytes (Pieces() holds them); their count.
  size_t Rest(size_t done) {
    const int index = done < m_pieces[0].size ? 0 : 1;
    const size_t skip = index == 0 ? done : done - m_pieces[0].size;
    m_rest[0] = {static_cast<char*>(m_pieces[index].data) + skip, m_pieces[index].size - skip};
    size_t count = 1;
    if (index == 0 && m_pieces[1].size > 0) m_rest[count++] = m_pieces[1];
    return count;
  }
  const calls::Piece* Pieces() const { return m_rest; }

 private:
  calls::Piece m_pieces[2];
  calls::Piece m_rest[2];
};

}  // namespace

Endpoint Endpoint::Unix(std::string path) {
  Endpoint end;
  end.path = std::move(path);
  return end;
}

Endpoint Endpoint::Tcp(std::string host, uint16_t port) {
  Endpoint end;
  end.host = std::move(host);
  end.port = port;
  return end;
}

std::optional<Endpoint> Endpoint::Above(uint32_t offset) const {
  const uint32_t above = static_cast<uint32_t>(port) + offset;
  if (!IsTcp() || offset > 0xFFFF || above > 0xFFFF) return std::nullopt;
  return Tcp(host, static_cast<uint16_t>(above));
}

std::string Endpoint::Text() const {
  if (!IsTcp()) return path;
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseTcpEndpoint(const std::string& text, std::string* error) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "not [ADDRESS]:PORT: " + text;
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
      *error = "not HOST:PORT (an IPv6 address goes in brackets): " + text;
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint32_t number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, failure] = std::from_chars(port.data(), end, number);
  if (host.empty() || port.empty() || failure != std::errc() || stop != end || number == 0 ||
      number > 0xFFFF) {
    *error = "not HOST:PORT with a port of 1 to 65535: " + text;
    return std::nullopt;
  }
  return Endpoint::Tcp(host, static_cast<uint16_t>(number));
}

UniqueFd ConnectNow(const Endpoint& end, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  return end.IsTcp() ? calls::ConnectTcp(end, &why) : calls::ConnectUnix(end.path, &why);
}

UniqueFd Listen(const Endpoint& end, std::string* error) {
  return end.IsTcp() ? calls::ListenTcp(end, error) : Listen(end.path, error);
}

bool SendAll(int fd, const void* data, size_t size, int timeoutMs) {
  const char* bytes = static_cast<const char*>(data);
  return MoveAll(fd, true, size, timeoutMs,
                 [&](size_t done) { return SendSome(fd, bytes + done, size - done); });
}

bool ReceiveAll(int fd, void* data, size_t size, int timeoutMs) {
  char* bytes = static_cast<char*>(data);
  return MoveAll(fd, false, size, timeoutMs,
                 [&](size_t done) { return ReceiveSome(fd, bytes + done, size - done); });
}

bool SendBoth(int fd, const void* first, size_t firstSize, const void* second,
              size_t secondSize, int timeoutMs) {
  TwoPieces pieces(first, firstSize, second, secondSize);
  return MoveAll(fd, true, pieces.Size(), timeoutMs, [&](size_t done) {
    const size_t count = pieces.Rest(done);
    return calls::SendPieces(fd, pieces.Pieces(), count);
  });
}

long ReceiveAtLeast(int fd, void* first, size_t firstSize, void* second, size_t secondSize,
                    size_t least, int timeoutMs) {
  TwoPieces pieces(first, firstSize, second, secondSize);
  if (least > pieces.Size()) return kFailed;
  const auto deadline = DeadlineIn(timeoutMs);
  size_t done = 0;
  bool wait = true;
  while (done < least) {
    if (wait && !calls::WaitFor(fd, false, RemainingMs(deadline, timeoutMs))) return kFailed;
    const size_t count = pieces.Rest(done);
    const long got = calls::ReceivePieces(fd, pieces.Pieces(), count);
    wait = got == kWouldBlock;
    if (wait) continue;
    if (got <= 0) return kFailed;
    done += static_cast<size_t>(got);
  }
  return static_cast<long>(done);
}

}  // namespace qv::scsi_socket
