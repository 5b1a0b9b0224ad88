#include "platform/scsi_socket_io.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/platform_error.h"

namespace qv::scsi_socket {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() > MaxPathLength()) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

UniqueFd NewSocket(bool nonBlocking, int family = AF_UNIX) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  return UniqueFd(::socket(family, type, 0));
}

bool SetBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Requests and replies alternate: each must leave at once, never held back
// for the acknowledgement of the one before.
void SendWithoutDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// The addresses of a TCP end; none, with `error`, when the host is unknown.
AddressList Resolve(const Endpoint& end, bool passive, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(end.port);
  const int rc = ::getaddrinfo(end.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + end.Text() + ": " + ::gai_strerror(rc);
    return AddressList();
  }
  return AddressList(found);
}

// A non-blocking connect, waited for up to the connect time-out; 0 or the
// errno of the failure.
int ConnectWithin(int fd, const sockaddr* address, socklen_t size) {
  int rc;
  do {
    rc = ::connect(fd, address, size);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd entry{fd, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, std::max<int>(0, static_cast<int>(left.count())));
    if (ready > 0) break;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
  int failure = 0;
  socklen_t length = sizeof(failure);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return errno;
  return failure;
}

UniqueFd ConnectTcp(const Endpoint& end, std::string* error) {
  AddressList addresses = Resolve(end, false, error);
  int failure = 0;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd = NewSocket(true, a->ai_family);
    if (!fd.Valid()) {
      failure = errno;
      continue;
    }
    failure = ConnectWithin(fd.Get(), a->ai_addr, a->ai_addrlen);
    if (failure == 0 && !SetBlocking(fd.Get())) failure = errno;
    if (failure != 0) continue;
    SendWithoutDelay(fd.Get());
    return fd;
  }
  if (addresses) *error = "cannot connect to " + end.Text() + ": " + ErrnoText(failure);
  return UniqueFd();
}

UniqueFd ListenTcp(const Endpoint& end, std::string* error) {
  AddressList addresses = Resolve(end, true, error);
  if (!addresses) return UniqueFd();
  const addrinfo* a = addresses.get();
  UniqueFd fd = NewSocket(true, a->ai_family);
  const int on = 1;
  if (!fd.Valid() || ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), 16) != 0) {
    *error = "cannot listen at " + end.Text() + ": " + ErrnoText(errno);
    return UniqueFd();
  }
  return fd;
}

bool IsSocketFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Waits for one direction; false on time-out or error.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Repeats the non-blocking `step` (given the bytes moved so far) until
// `size` bytes have moved, waiting for `events` only when a step would
// block: most requests and replies move in one call, without a poll. False
// on error, end of stream or time-out.
template <typename Step>
bool MoveAll(int fd, short events, size_t size, int timeoutMs, Step step) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t done = 0;
  while (done < size) {
    long moved = step(done);
    if (moved == kWouldBlock) {
      if (!WaitFor(fd, events, RemainingMs(deadline, timeoutMs))) return false;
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
  TwoPieces(const void* first, size_t firstSize, const void* second, size_t secondSize)
      : m_pieces{{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}} {}

  size_t Size() const { return m_pieces[0].iov_len + m_pieces[1].iov_len; }

  // The pieces' rest after `done` bytes, for sendmsg or recvmsg.
  msghdr Rest(size_t done) {
    const size_t firstSize = m_pieces[0].iov_len;
    int index = done < firstSize ? 0 : 1;
    size_t skip = index == 0 ? done : done - firstSize;
    m_rest[0] = {static_cast<char*>(m_pieces[index].iov_base) + skip,
                 m_pieces[index].iov_len - skip};
    size_t count = 1;
    if (index == 0) m_rest[count++] = m_pieces[1];
    msghdr message{};
    message.msg_iov = m_rest;
    message.msg_iovlen = count;
    return message;
  }

 private:
  iovec m_pieces[2];
  iovec m_rest[2];
};

long MessageResult(ssize_t moved) {
  if (moved >= 0) return static_cast<long>(moved);
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
}

}  // namespace

bool HasUnixSockets() { return true; }

size_t MaxPathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

UniqueFd Connect(const std::string& path) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) return UniqueFd();
  UniqueFd fd = NewSocket(false);
  if (!fd.Valid()) return fd;
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fd.Reset();
  return fd;
}

UniqueFd ConnectNow(const Endpoint& end, std::string* error) {
  std::string ignored;
  std::string& why = error != nullptr ? *error : ignored;
  if (end.IsTcp()) return ConnectTcp(end, &why);
  const std::string& path = end.path;
  sockaddr_un address{};
  if (!FillAddress(path, &address)) {
    why = "socket path too long or empty: " + path;
    return UniqueFd();
  }
  UniqueFd fd = NewSocket(true);
  if (!fd.Valid()) {
    why = "cannot make a socket: " + ErrnoText(errno);
    return fd;
  }
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  // A Unix stream socket connects at once or not at all (EAGAIN: the queue
  // is full), so the non-blocking connect never leaves a connection pending.
  if (rc != 0 || !SetBlocking(fd.Get())) {
    why = "cannot connect to " + path + ": " + ErrnoText(errno);
    fd.Reset();
  }
  return fd;
}

UniqueFd Listen(const Endpoint& end, std::string* error) {
  return end.IsTcp() ? ListenTcp(end, error) : Listen(end.path, error);
}

UniqueFd Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) {
    *error = "socket path too long or empty: " + path;
    return UniqueFd();
  }
  if (IsSocketFile(path)) {
    if (Connect(path).Valid()) {
      *error = "socket already in use: " + path;
      return UniqueFd();
    }
    ::unlink(path.c_str());
  }
  UniqueFd fd = NewSocket(true);
  if (!fd.Valid() ||
      ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.Get(), 16) != 0) {
    *error = "cannot listen at " + path + ": " + std::strerror(errno);
    return UniqueFd();
  }
  return fd;
}

uint16_t BoundTcpPort(int listener) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

UniqueFd Accept(int listener) {
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && BoundTcpPort(fd) != 0) SendWithoutDelay(fd);
  return UniqueFd(fd);
}

void RemovePath(const std::string& path) {
  if (IsSocketFile(path)) ::unlink(path.c_str());
}

bool SendAll(int fd, const void* data, size_t size, int timeoutMs) {
  const char* bytes = static_cast<const char*>(data);
  return MoveAll(fd, POLLOUT, size, timeoutMs,
                 [&](size_t done) { return SendSome(fd, bytes + done, size - done); });
}

bool ReceiveAll(int fd, void* data, size_t size, int timeoutMs) {
  char* bytes = static_cast<char*>(data);
  return MoveAll(fd, POLLIN, size, timeoutMs,
                 [&](size_t done) { return ReceiveSome(fd, bytes + done, size - done); });
}

bool SendBoth(int fd, const void* first, size_t firstSize, const void* second,
              size_t secondSize, int timeoutMs) {
  TwoPieces pieces(first, firstSize, second, secondSize);
  return MoveAll(fd, POLLOUT, pieces.Size(), timeoutMs, [&](size_t done) {
    for (;;) {
      msghdr rest = pieces.Rest(done);
      long sent = MessageResult(::sendmsg(fd, &rest, MSG_NOSIGNAL | MSG_DONTWAIT));
      if (sent != kFailed || errno != EINTR) return sent;
    }
  });
}

long ReceiveAtLeast(int fd, void* first, size_t firstSize, void* second, size_t secondSize,
                    size_t least, int timeoutMs) {
  TwoPieces pieces(first, firstSize, second, secondSize);
  if (least > pieces.Size()) return kFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t done = 0;
  bool wait = true;
  while (done < least) {
    if (wait && !WaitFor(fd, POLLIN, RemainingMs(deadline, timeoutMs))) return kFailed;
    msghdr rest = pieces.Rest(done);
    long got = MessageResult(::recvmsg(fd, &rest, MSG_DONTWAIT));
    if (got == kFailed && errno == EINTR) {
      wait = false;
      continue;
    }
    wait = got == kWouldBlock;
    if (wait) continue;
    if (got <= 0) return kFailed;
    done += static_cast<size_t>(got);
  }
  return static_cast<long>(done);
}

long ReceiveSome(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

long SendSome(int fd, const void* data, size_t size) {
  for (;;) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
  }
}

int Poll(std::vector<PollItem>& items, int timeoutMs) {
  std::vector<pollfd> entries;
  entries.reserve(items.size());
  for (const PollItem& item : items) {
    short events = static_cast<short>((item.wantRead ? POLLIN : 0) | (item.wantWrite ? POLLOUT : 0));
    entries.push_back(pollfd{item.fd, events, 0});
  }
  int ready = ::poll(entries.data(), entries.size(), timeoutMs);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].readable = (entries[i].revents & POLLIN) != 0;
    items[i].writable = (entries[i].revents & POLLOUT) != 0;
    items[i].broken = (entries[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return ready;
}

}  // namespace qv::scsi_socket
