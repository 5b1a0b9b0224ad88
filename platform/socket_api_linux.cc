#include "platform/socket_api_linux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qv {

static_assert(kFamilyIPv4 == AF_INET);
namespace {

// Takes host byte order and stores network order, so port 80 (0x0050) lies in memory as the bytes
// 00 50 on any machine. `family` is stored as given, which lets Connect pass its caller's value
// through.
sockaddr_in MakeAddress(int family, uint32_t address, uint16_t port) {
  sockaddr_in result{};
  result.sin_family = static_cast<sa_family_t>(family);
  result.sin_port = htons(port);
  result.sin_addr.s_addr = htonl(address);
  return result;
}

// Polls one descriptor for `events`, resuming after signals with the time
// that is left.
SocketWait PollOne(int socket, short events, int timeout_us) {
  if (timeout_us < -1) return SocketWait::kError;
  using Clock = std::chrono::steady_clock;
  // Fixed once, outside the loop: a signal that restarts the poll then uses up the remaining time
  // instead of starting the wait over. With -1 the value is computed but not used.
  const auto deadline = Clock::now() + std::chrono::microseconds(timeout_us);
  for (;;) {
    pollfd entry{socket, events, 0};
    timespec limit{};
    timespec* limit_pointer = nullptr;
    if (timeout_us >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      // ppoll rejects a negative time. With 0 it still checks the descriptor once and returns
      // immediately.
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      // ppoll takes nanoseconds, so microsecond limits are not rounded to the milliseconds of
      // poll. 1500000 us become at most 1 s and 500000000 ns.
      limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
      limit_pointer = &limit;
    }
    int ready = ::ppoll(&entry, 1, limit_pointer, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SocketWait::kError;
    if (ready == 0) return SocketWait::kTimeout;
    // Hang-up and error conditions count as ready: the following call
    // reports them.
    if (entry.revents & POLLNVAL) return SocketWait::kError;
    return SocketWait::kReady;
  }
}

// A result of 0 means that the peer has finished sending, or that `size` was 0. EWOULDBLOCK is
// folded into -EAGAIN so callers have one value to test.
long ReceiveWith(int socket, char* buffer, int size, int flags) {
  if (size < 0 || (size > 0 && buffer == nullptr)) return -EINVAL;
  for (;;) {
    ssize_t count = ::recv(socket, buffer, static_cast<size_t>(size), flags);
    if (count >= 0) return static_cast<long>(count);
    if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

// May take fewer than `length` bytes; the count tells the caller where to go on. send reports
// EINTR only when nothing was taken yet, so repeating the whole call sends no byte twice.
long SendWith(int socket, const char* data, int length, int flags) {
  if (length < 0 || (length > 0 && data == nullptr)) return -EINVAL;
  for (;;) {
    ssize_t count = ::send(socket, data, static_cast<size_t>(length), flags);
    if (count >= 0) return static_cast<long>(count);
    if (errno != EINTR) return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

}  // namespace

SocketApi& SocketApi::System() {
  // Built on first use, and exactly once even when several threads get here together.
  static SocketApiLinux instance;
  return instance;
}

int SocketApiLinux::OpenStream(bool nonBlocking, UniqueFd* socket) {
  // Passing the flags at creation leaves no moment in which another thread's fork and exec could
  // inherit the descriptor.
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return errno;
  socket->Reset(fd);
  return 0;
}

// Needs to come before Bind. It lets a listening port be taken again while old connections on it
// are still in TIME_WAIT.
int SocketApiLinux::SetReuseAddress(int socket) {
  int on = 1;
  return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

int SocketApiLinux::Bind(int socket, uint32_t address, uint16_t port) {
  sockaddr_in where = MakeAddress(AF_INET, address, port);
  return ::bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 ? 0 : errno;
}

int SocketApiLinux::Listen(int socket, int backlog) {
  return ::listen(socket, backlog) == 0 ? 0 : errno;
}

int SocketApiLinux::Accept(int socket, UniqueFd* accepted, std::string* peer) {
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so leaving out
  // SOCK_NONBLOCK gives a blocking one. If the listener is non-blocking and nothing is pending,
  // the result is EAGAIN.
  int fd = ::accept4(socket, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (fd < 0) return errno;
  accepted->Reset(fd);
  // Answers go out in more than one send (header, then body); without this
  // the second waits for the browser's delayed acknowledgement of the first.
  // A failure only costs speed, so it is not reported.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char text[INET_ADDRSTRLEN] = "";
  if (from.sin_family == AF_INET) ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  *peer = text;
  return 0;
}

int SocketApiLinux::Connect(int socket, int family, uint32_t address, uint16_t port) {
  sockaddr_in where = MakeAddress(family, address, port);
  for (;;) {
    if (::connect(socket, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) return 0;
    if (errno != EINTR) return errno;
    // An interrupted connect goes on in the background; wait for its end.
    if (PollOne(socket, POLLOUT, -1) != SocketWait::kReady) return EINTR;
    // Becoming writable only says that the attempt has ended. SO_ERROR holds its outcome, 0 or a
    // cause such as ECONNREFUSED, whereas a second connect could answer EISCONN or EALREADY.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

// After a Bind to port 0 this is how to learn which port the kernel picked.
int SocketApiLinux::LocalPort(int socket) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&where), &length) != 0) return -1;
  return ntohs(where.sin_port);
}

SocketWait SocketApiLinux::WaitReadable(int socket, int timeout_us) {
  return PollOne(socket, POLLIN, timeout_us);
}

SocketWait SocketApiLinux::WaitWritable(int socket, int timeout_us) {
  return PollOne(socket, POLLOUT, timeout_us);
}

SocketWait SocketApiLinux::WaitReadableOrWoken(int socket, int wake) {
  return WaitReadableOrWokenFor(socket, wake, -1);
}

SocketWait SocketApiLinux::WaitReadableOrWokenFor(int socket, int wake, int timeout_ms) {
  for (;;) {
    pollfd entries[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(entries, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SocketWait::kError;
    if (ready == 0 || entries[1].revents != 0) return SocketWait::kTimeout;
    if (entries[0].revents & POLLNVAL) return SocketWait::kError;
    return SocketWait::kReady;
  }
}

SocketWait SocketApiLinux::WaitAnyReadableOrWokenFor(const std::vector<int>& sockets, int wake,
                                                     int timeout_ms,
                                                     std::vector<bool>* readable) {
  std::vector<pollfd> entries;
  for (int socket : sockets) entries.push_back({socket, POLLIN, 0});
  entries.push_back({wake, POLLIN, 0});
  readable->assign(sockets.size(), false);
  for (;;) {
    const int ready = ::poll(entries.data(), entries.size(), timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return SocketWait::kError;
    if (ready == 0 || entries.back().revents != 0) return SocketWait::kTimeout;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (entries[i].revents & POLLNVAL) return SocketWait::kError;
      (*readable)[i] = entries[i].revents != 0;
    }
    return SocketWait::kReady;
  }
}

long SocketApiLinux::Receive(int socket, char* buffer, int size, bool peek) {
  // MSG_PEEK leaves the bytes queued, so the next receive gets them again.
  return ReceiveWith(socket, buffer, size, peek ? MSG_PEEK : 0);
}

long SocketApiLinux::Send(int socket, const char* data, int length) {
  // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which ends the process by default;
  // this way it comes back as -EPIPE.
  return SendWith(socket, data, length, MSG_NOSIGNAL);
}

long SocketApiLinux::ReceiveNow(int socket, char* buffer, int size) {
  // MSG_DONTWAIT holds for this one call, so the socket itself stays blocking for Receive and
  // Send.
  return ReceiveWith(socket, buffer, size, MSG_DONTWAIT);
}

long SocketApiLinux::SendNow(int socket, const char* data, int length) {
  return SendWith(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long SocketApiLinux::SendNowMore(int socket, const char* data, int length) {
  return SendWith(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
}

// Setting TCP_NODELAY (again) sends what MSG_MORE held back.
int SocketApiLinux::PushPending(int socket) {
  int on = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
}

// Also releases a thread blocked in a receive on this socket, which then sees the end of the
// stream. Because the descriptor stays open, its number cannot be reused while that thread still
// holds it.
int SocketApiLinux::Shutdown(int socket) {
  return ::shutdown(socket, SHUT_RDWR) == 0 ? 0 : errno;
}

int SocketApiLinux::OpenWakeEvent(UniqueFd* event) {
  // The counter starts at 0, so the event is not readable until the first signal.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return errno;
  event->Reset(fd);
  return 0;
}

int SocketApiLinux::SignalWakeEvent(int event) {
  // An eventfd takes a full 8-byte integer and adds it to its counter, hence the uint64_t.
  uint64_t one = 1;
  return ::write(event, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : errno;
}

void SocketApiLinux::ClearWakeEvent(int event) {
  // Non-blocking: a read of an event that holds nothing fails at once.
  uint64_t count = 0;
  while (::read(event, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool SocketApiLinux::ResolveIPv4(const std::string& host, uint32_t* address) {
  in_addr parsed{};
  // A dotted address is settled here without a lookup; other texts go to the resolver, which may
  // block.
  if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
    *address = ntohl(parsed.s_addr);
    return true;
  }
  addrinfo hints{};
  // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid. The socket
  // type keeps each address from being listed once per type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(found);
  return true;
}

}  // namespace qv
