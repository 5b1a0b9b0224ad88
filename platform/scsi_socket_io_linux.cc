/*
 * Makes, connects and listens on Unix and TCP stream sockets and moves bytes through them with
 * Linux system calls. ConnectTcp and ConnectUnix connect on a non-blocking socket, so that a
 * silent or full peer cannot hold the caller, and turn it blocking only on success. Listeners and
 * accepted sockets stay non-blocking. Each transfer passes MSG_DONTWAIT, so it returns at once
 * even on a blocking socket, and waiting is left to WaitFor or Poll. Calls that take an error
 * string return an invalid descriptor on failure, with the reason in that string.
 */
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
#include "platform/scsi_socket_calls.h"

namespace qv::scsi_socket {

namespace {

// The length limit leaves at least one zero byte from the memset behind the path, so sun_path
// stays terminated: of its 108 bytes on Linux, 107 can hold the path. An empty path is refused
// because a leading zero byte would name an abstract socket instead of a file.
bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() > MaxPathLength()) return false;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// The flags go into the socket call itself, so there is no moment at which another thread's fork
// and exec could inherit the descriptor. On failure errno still holds the cause, which callers put
// into their messages.
UniqueFd NewSocket(bool nonBlocking, int family = AF_UNIX) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  return UniqueFd(::socket(family, type, 0));
}

// Reads the flags first, so that clearing O_NONBLOCK keeps the others as they are.
bool SetBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Requests and replies alternate: each must leave at once, never held back
// for the acknowledgement of the one before.
void SendWithoutDelay(int fd) {
  // The result is not checked: without the option the connection carries the same bytes, only
  // possibly later.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// freeaddrinfo frees the whole chain, so pointers reached through ai_next are valid only while the
// AddressList lives.
struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// The addresses of a TCP end; none, with `error`, when the host is unknown.
AddressList Resolve(const Endpoint& end, bool passive, std::string* error) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses may come back. The socket type below keeps each address from
  // being listed once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(end.port);
  const int rc = ::getaddrinfo(end.host.c_str(), service.c_str(), &hints, &found);
  // The null list returned here tells callers that the error text is already written.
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
  // The deadline is fixed once, so a wait cut short by a signal goes on with what is left:
  // interrupted after 500 ms, about 1500 ms remain.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kConnectTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0, as poll takes a negative time-out as no limit.
    const int ready = ::poll(&entry, 1, std::max<int>(0, static_cast<int>(left.count())));
    if (ready > 0) break;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
  // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected, else an
  // errno such as ECONNREFUSED.
  int failure = 0;
  socklen_t length = sizeof(failure);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return errno;
  return failure;
}

// Uses lstat, so a symbolic link to a socket does not count. Callers unlink only after this check,
// which keeps ordinary files at the path from being deleted.
bool IsSocketFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

namespace calls {

// Also true on an error or hang-up, which poll reports unasked; the transfer that follows then
// returns the failure itself.
bool WaitFor(int fd, bool write, int timeoutMs) {
  pollfd entry{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int ready = ::poll(&entry, 1, timeoutMs);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

namespace {

// The pieces as a message for sendmsg or recvmsg.
struct Message {
  // The header points into this same object, so a copied Message would still refer to the
  // original's array.
  iovec pieces[2];
  msghdr header{};
  Message(const Piece* given, size_t count) {
    for (size_t i = 0; i < count && i < 2; ++i) pieces[i] = {given[i].data, given[i].size};
    header.msg_iov = pieces;
    header.msg_iovlen = std::min<size_t>(count, 2);
  }
};

// Call directly after the system call, while errno is still its own.
long MessageResult(ssize_t moved) {
  if (moved >= 0) return static_cast<long>(moved);
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
}

}  // namespace

long SendPieces(int fd, const Piece* pieces, size_t count) {
  Message message(pieces, count);
  for (;;) {
    // May return fewer bytes than the pieces hold when the socket buffer fills. errno is looked at
    // only after kFailed, since a successful call leaves an old value there.
    long sent = MessageResult(::sendmsg(fd, &message.header, MSG_NOSIGNAL | MSG_DONTWAIT));
    if (sent != kFailed || errno != EINTR) return sent;
  }
}

long ReceivePieces(int fd, const Piece* pieces, size_t count) {
  Message message(pieces, count);
  for (;;) {
    long got = MessageResult(::recvmsg(fd, &message.header, MSG_DONTWAIT));
    if (got != kFailed || errno != EINTR) return got;
  }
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
    // Addresses are tried in resolver order, and the first to connect wins. A failed one closes
    // its socket on the way to the next, and the last failure is the one reported.
    failure = ConnectWithin(fd.Get(), a->ai_addr, a->ai_addrlen);
    if (failure == 0 && !SetBlocking(fd.Get())) failure = errno;
    if (failure != 0) continue;
    SendWithoutDelay(fd.Get());
    return fd;
  }
  // A null list means Resolve has already written the reason, which must not be overwritten.
  if (addresses) *error = "cannot connect to " + end.Text() + ": " + ErrnoText(failure);
  return UniqueFd();
}

UniqueFd ListenTcp(const Endpoint& end, std::string* error) {
  AddressList addresses = Resolve(end, true, error);
  if (!addresses) return UniqueFd();
  const addrinfo* a = addresses.get();
  UniqueFd fd = NewSocket(true, a->ai_family);
  // Lets a restarted listener bind while old connections on the port are still in TIME_WAIT. Linux
  // still refuses a port that has a live listener.
  const int on = 1;
  if (!fd.Valid() || ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), 16) != 0) {
    *error = "cannot listen at " + end.Text() + ": " + ErrnoText(errno);
    return UniqueFd();
  }
  return fd;
}

UniqueFd ConnectUnix(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) {
    *error = "socket path too long or empty: " + path;
    return UniqueFd();
  }
  UniqueFd fd = NewSocket(true);
  if (!fd.Valid()) {
    *error = "cannot make a socket: " + ErrnoText(errno);
    return fd;
  }
  int rc;
  do {
    rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  // A Unix stream socket connects at once or not at all (EAGAIN: the queue
  // is full), so the non-blocking connect never leaves a connection pending.
  if (rc != 0 || !SetBlocking(fd.Get())) {
    *error = "cannot connect to " + path + ": " + ErrnoText(errno);
    fd.Reset();
  }
  return fd;
}

}  // namespace calls

bool HasUnixSockets() { return true; }

size_t MaxPathLength() { return sizeof(sockaddr_un{}.sun_path) - 1; }

// Blocking from the start and silent about the cause; Listen uses it to probe whether a socket
// file is live.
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

UniqueFd Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) {
    *error = "socket path too long or empty: " + path;
    return UniqueFd();
  }
  // bind fails on an existing file even when nobody listens, so a stale one must go first. A
  // successful probe means a live listener, whose file is left alone. A file that is no socket
  // stays too and makes bind fail.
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

// Works on any socket, not just listeners: Accept uses a nonzero result to tell a TCP connection
// from a Unix one.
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
    // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so both flags are
    // asked for here.
    fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && BoundTcpPort(fd) != 0) SendWithoutDelay(fd);
  return UniqueFd(fd);
}

void RemovePath(const std::string& path) {
  if (IsSocketFile(path)) ::unlink(path.c_str());
}

long ReceiveSome(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    // A request for 0 bytes also gives 0, which cannot be told from end of stream.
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
  // Entries keep the order of the items, so index i matches in both. An item that wants nothing is
  // still watched for errors and hang-ups.
  for (const PollItem& item : items) {
    short events = static_cast<short>((item.wantRead ? POLLIN : 0) | (item.wantWrite ? POLLOUT : 0));
    entries.push_back(pollfd{item.fd, events, 0});
  }
  int ready = ::poll(entries.data(), entries.size(), timeoutMs);
  // Returns before the results are written, so the flags count only when the return value is
  // positive.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].readable = (entries[i].revents & POLLIN) != 0;
    items[i].writable = (entries[i].revents & POLLOUT) != 0;
    // Can be set together with readable: a peer may hang up with its last bytes still unread.
    items[i].broken = (entries[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return ready;
}

}  // namespace qv::scsi_socket
