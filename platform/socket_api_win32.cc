#include "platform/socket_api_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/winsock.h"

namespace qv {

static_assert(kFamilyIPv4 == AF_INET);

namespace {

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(fd); }

sockaddr_in MakeAddress(int family, uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = static_cast<ADDRESS_FAMILY>(family);
  result.sin_port = htons(port);
  result.sin_addr.s_addr = htonl(address);
  return result;
}

// A Winsock result of 0 or SOCKET_ERROR as 0 or the errno value.
int Outcome(int rc) { return rc == 0 ? 0 : LastWinsockErrno(); }

// Microseconds (-1: no limit) as the milliseconds Winsock waits, rounded up
// so that a short wait is never a poll.
int ToMs(int timeout_us) { return timeout_us < 0 ? -1 : (timeout_us + 999) / 1000; }

// WSAPoll does not see the socket shut down by another thread (Linux's poll
// does, and the socket layer's Shutdown relies on it to end a receive that
// waits): long waits go in slices, and between two a socket shut down here
// counts as ready; the call that follows reports the end.
constexpr int kWaitSliceMs = 100;

// A send of nothing fails with WSAESHUTDOWN once this end was shut down,
// and neither blocks nor sends.
bool IsShutDownHere(SOCKET socket) {
  return ::send(socket, nullptr, 0, 0) == SOCKET_ERROR && ::WSAGetLastError() == WSAESHUTDOWN;
}

SocketWait PollOne(int socket, short events, int timeout_us) {
  if (timeout_us < -1) return SocketWait::kError;
  using Clock = std::chrono::steady_clock;
  const int totalMs = ToMs(timeout_us);
  const auto deadline = Clock::now() + std::chrono::milliseconds(totalMs < 0 ? 0 : totalMs);
  for (;;) {
    int sliceMs = kWaitSliceMs;
    if (totalMs >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      sliceMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kWaitSliceMs));
    }
    WSAPOLLFD entry{AsSocket(socket), events, 0};
    const int ready = ::WSAPoll(&entry, 1, sliceMs);
    if (ready < 0) return SocketWait::kError;
    if (ready > 0) {
      // Hang-up and error conditions count as ready: the following call
      // reports them.
      if (entry.revents & POLLNVAL) return SocketWait::kError;
      return SocketWait::kReady;
    }
    if (IsShutDownHere(AsSocket(socket))) return SocketWait::kReady;
    if (totalMs >= 0 && Clock::now() >= deadline) return SocketWait::kTimeout;
  }
}

// Outcome of a send or receive: a count, or minus the errno value (a call
// that would block is -EAGAIN, as on Linux).
long TransferOutcome(int count) {
  if (count >= 0) return count;
  const int error = LastWinsockErrno();
  return error == EWOULDBLOCK ? -EAGAIN : -error;
}

int SocketError(SOCKET socket) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return LastWinsockErrno();
  }
  return ErrnoFromWinsock(error);
}

}  // namespace

SocketApi& SocketApi::System() {
  static SocketApiWin32 instance;
  return instance;
}

int SocketApiWin32::OpenStream(bool nonBlocking, UniqueFd* socket) {
  EnsureWinsock();
  const SOCKET made =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (made == INVALID_SOCKET) return LastWinsockErrno();
  UniqueFd owned(static_cast<int>(made));
  u_long on = nonBlocking ? 1 : 0;
  if (::ioctlsocket(made, FIONBIO, &on) != 0) return LastWinsockErrno();
  *socket = std::move(owned);
  return 0;
}

// Exclusive use instead: Windows binds a port whose old connections linger
// without asking, and its SO_REUSEADDR would let a second listener take a
// port that is in use.
int SocketApiWin32::SetReuseAddress(int socket) {
  const BOOL on = TRUE;
  return Outcome(::setsockopt(AsSocket(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                              reinterpret_cast<const char*>(&on), sizeof on));
}

int SocketApiWin32::Bind(int socket, uint32_t address, uint16_t port) {
  sockaddr_in where = MakeAddress(AF_INET, address, port);
  return Outcome(::bind(AsSocket(socket), reinterpret_cast<sockaddr*>(&where), sizeof where));
}

int SocketApiWin32::Listen(int socket, int backlog) {
  return Outcome(::listen(AsSocket(socket), backlog));
}

int SocketApiWin32::Accept(int socket, UniqueFd* accepted, std::string* peer) {
  sockaddr_in from{};
  int length = sizeof from;
  const SOCKET made = ::accept(AsSocket(socket), reinterpret_cast<sockaddr*>(&from), &length);
  if (made == INVALID_SOCKET) return LastWinsockErrno();
  accepted->Reset(static_cast<int>(made));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
  // The accepted socket takes the listener's mode; the caller wants it
  // blocking.
  u_long off = 0;
  ::ioctlsocket(made, FIONBIO, &off);
  // Answers go out in more than one send (header, then body); without this
  // the second waits for the browser's delayed acknowledgement of the first.
  const BOOL on = TRUE;
  ::setsockopt(made, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  char text[INET_ADDRSTRLEN] = "";
  if (from.sin_family == AF_INET) ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  *peer = text;
  return 0;
}

// A non-blocking connect starts with EINPROGRESS, as on Linux; a second call
// tells how it ended: EISCONN when it connected, else its error. The second
// call's own error is not that (Wine gives WSAECONNABORTED for a refused
// connection): the socket's pending error is.
int SocketApiWin32::Connect(int socket, int family, uint32_t address, uint16_t port) {
  sockaddr_in where = MakeAddress(family, address, port);
  const SOCKET s = AsSocket(socket);
  if (::connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return 0;
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return EINPROGRESS;
  const int ended = SocketError(s);
  if (ended != 0) return ended;
  if (error == WSAEALREADY || error == WSAEINVAL || error == WSAEISCONN) {
    sockaddr_in other{};
    int size = sizeof other;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&other), &size) == 0) return EISCONN;
    return error == WSAEISCONN ? EISCONN : EALREADY;
  }
  return ErrnoFromWinsock(error);
}

int SocketApiWin32::LocalPort(int socket) {
  sockaddr_in where{};
  int length = sizeof where;
  if (::getsockname(AsSocket(socket), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
    return -1;
  }
  return ntohs(where.sin_port);
}

SocketWait SocketApiWin32::WaitReadable(int socket, int timeout_us) {
  return PollOne(socket, POLLRDNORM, timeout_us);
}

// select, not WSAPoll: WSAPoll does not report every failed connect. A
// failed one counts as ready; the connect that follows reports it.
SocketWait SocketApiWin32::WaitWritable(int socket, int timeout_us) {
  if (timeout_us < -1) return SocketWait::kError;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(AsSocket(socket), &writable);
  FD_SET(AsSocket(socket), &failed);
  timeval limit{timeout_us / 1000000, timeout_us % 1000000};
  const int ready = ::select(0, nullptr, &writable, &failed, timeout_us < 0 ? nullptr : &limit);
  if (ready < 0) return SocketWait::kError;
  return ready == 0 ? SocketWait::kTimeout : SocketWait::kReady;
}

SocketWait SocketApiWin32::WaitReadableOrWoken(int socket, int wake) {
  return WaitReadableOrWokenFor(socket, wake, -1);
}

SocketWait SocketApiWin32::WaitReadableOrWokenFor(int socket, int wake, int timeout_ms) {
  WSAPOLLFD entries[2] = {{AsSocket(socket), POLLRDNORM, 0}, {AsSocket(wake), POLLRDNORM, 0}};
  const int ready = ::WSAPoll(entries, 2, timeout_ms < 0 ? -1 : timeout_ms);
  if (ready < 0) return SocketWait::kError;
  if (ready == 0 || entries[1].revents != 0) return SocketWait::kTimeout;
  if (entries[0].revents & POLLNVAL) return SocketWait::kError;
  return SocketWait::kReady;
}

SocketWait SocketApiWin32::WaitAnyReadableOrWokenFor(const std::vector<int>& sockets, int wake,
                                                     int timeout_ms,
                                                     std::vector<bool>* readable) {
  std::vector<WSAPOLLFD> entries;
  for (int socket : sockets) entries.push_back({AsSocket(socket), POLLRDNORM, 0});
  entries.push_back({AsSocket(wake), POLLRDNORM, 0});
  readable->assign(sockets.size(), false);
  const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()),
                              timeout_ms < 0 ? -1 : timeout_ms);
  if (ready < 0) return SocketWait::kError;
  if (ready == 0 || entries.back().revents != 0) return SocketWait::kTimeout;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (entries[i].revents & POLLNVAL) return SocketWait::kError;
    (*readable)[i] = entries[i].revents != 0;
  }
  return SocketWait::kReady;
}

long SocketApiWin32::Receive(int socket, char* buffer, int size, bool peek) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return -EINVAL;
  return TransferOutcome(::recv(AsSocket(socket), buffer, size, peek ? MSG_PEEK : 0));
}

long SocketApiWin32::Send(int socket, const char* data, int length) {
  if (length < 0 || (length > 0 && data == nullptr)) return -EINVAL;
  return TransferOutcome(::send(AsSocket(socket), data, length, 0));
}

// Winsock's shutdown does not wake a thread blocked in a receive or a wait
// on the socket, as Linux's does: the blocked calls are cancelled too.
int SocketApiWin32::Shutdown(int socket) {
  const int result = Outcome(::shutdown(AsSocket(socket), SD_BOTH));
  ::CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(socket)), nullptr);
  return result;
}

// A UDP socket on loopback, connected to itself: a signal is one datagram
// to itself, which makes it readable. It stays readable once signalled, as
// an event descriptor does.
int SocketApiWin32::OpenWakeEvent(UniqueFd* event) {
  EnsureWinsock();
  const SOCKET made =
      ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (made == INVALID_SOCKET) return LastWinsockErrno();
  UniqueFd owned(static_cast<int>(made));
  sockaddr_in where = MakeAddress(AF_INET, INADDR_LOOPBACK, 0);
  int size = sizeof where;
  if (::bind(made, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::getsockname(made, reinterpret_cast<sockaddr*>(&where), &size) != 0 ||
      ::connect(made, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    return LastWinsockErrno();
  }
  u_long on = 1;
  if (::ioctlsocket(made, FIONBIO, &on) != 0) return LastWinsockErrno();
  *event = std::move(owned);
  return 0;
}

int SocketApiWin32::SignalWakeEvent(int event) {
  const char one = 1;
  return ::send(AsSocket(event), &one, 1, 0) == 1 ? 0 : LastWinsockErrno();
}

// The event's socket is non-blocking: read every datagram it holds.
void SocketApiWin32::ClearWakeEvent(int event) {
  char byte = 0;
  while (::recv(AsSocket(event), &byte, 1, 0) >= 0) {
  }
}

bool SocketApiWin32::ResolveIPv4(const std::string& host, uint32_t* address) {
  EnsureWinsock();
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
    *address = ntohl(parsed.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

}  // namespace qv
