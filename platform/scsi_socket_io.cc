/*
 * Wraps Unix stream sockets so that callers get whole transfers with a time limit, or single calls
 * that never block. Connect, ConnectNow, Listen and Accept produce the descriptors; the Send and
 * Receive functions borrow them and never close them. Every transfer uses MSG_DONTWAIT, so it
 * behaves alike on blocking and non-blocking sockets, and waiting happens only in poll. SendAll,
 * ReceiveAll and SendBoth share the MoveAll loop, while ReceiveAtLeast has its own because it
 * waits before its first read.
 */
#include "platform/scsi_socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/platform_error.h"

namespace qv::scsi_socket {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  if (path.empty() || path.size() > MaxPathLength()) return false;
  // Zeroing first supplies the terminating NUL, as only the path's own bytes are copied.
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

UniqueFd NewSocket(bool nonBlocking) {
  int type = SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
  return UniqueFd(::socket(AF_UNIX, type, 0));
}

bool IsSocketFile(const std::string& path) {
  // lstat does not follow links, so a symbolic link to a socket does not count as a socket file
  // and is not unlinked by the callers.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Waits for one direction; false on time-out or error.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, timeoutMs);
    // An error or hang-up also counts as ready; the caller's next send or receive then reports it.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline, int timeoutMs) {
  // poll takes a negative time-out as "no limit".
  if (timeoutMs < 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Once the deadline has passed this gives 0, so poll still checks once without waiting.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Repeats the non-blocking `step` (given the bytes moved so far) until
// `size` bytes have moved, waiting for `events` only when a step would
// block: most requests and replies move in one call, without a poll. False
// on error, end of stream or time-out.
template <typename Step>
bool MoveAll(int fd, short events, size_t size, int timeoutMs, Step step) {
  // Fixed once for the whole transfer, so a peer that trickles bytes cannot stretch the limit.
  // With no limit the value goes unused.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t done = 0;
  while (done < size) {
    long moved = step(done);
    // Tested before the check for failure, because kWouldBlock is negative as well.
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
  // iovec has only a non-const pointer; for sending, the memory is merely read.
  TwoPieces(const void* first, size_t firstSize, const void* second, size_t secondSize)
      : m_pieces{{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}} {}

  size_t Size() const { return m_pieces[0].iov_len + m_pieces[1].iov_len; }

  // The pieces' rest after `done` bytes, for sendmsg or recvmsg.
  msghdr Rest(size_t done) {
    const size_t firstSize = m_pieces[0].iov_len;
    // With pieces of 44 and 512 bytes, 10 bytes done leaves 34 of the first plus all of the
    // second. 50 done skips 6 bytes of the second and leaves one entry of 506.
    int index = done < firstSize ? 0 : 1;
    size_t skip = index == 0 ? done : done - firstSize;
    m_rest[0] = {static_cast<char*>(m_pieces[index].iov_base) + skip,
                 m_pieces[index].iov_len - skip};
    size_t count = 1;
    if (index == 0) m_rest[count++] = m_pieces[1];
    msghdr message{};
    // The message points into this object, so it holds only until the next Rest call and while the
    // object lives.
    message.msg_iov = m_rest;
    message.msg_iovlen = count;
    return message;
  }

 private:
  iovec m_pieces[2];
  iovec m_rest[2];
};

// Must be called straight after the system call, while errno still belongs to it.
long MessageResult(ssize_t moved) {
  if (moved >= 0) return static_cast<long>(moved);
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : kFailed;
}

}  // namespace

// One byte is held back for the terminating NUL.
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

UniqueFd ConnectNow(const std::string& path, std::string* error) {
  std::string ignored;
  // Lets the code below write a reason without testing for null each time.
  std::string& why = error != nullptr ? *error : ignored;
  sockaddr_un address{};
  if (!FillAddress(path, &address)) {
    why = "socket path too long or empty: " + path;
    return UniqueFd();
  }
  // Non-blocking during the connect, so that a full queue fails at once instead of waiting for the
  // listener.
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
  const int flags = rc == 0 ? ::fcntl(fd.Get(), F_GETFL) : -1;
  // After a failed connect, flags is -1 and no further call is made, so errno still tells why the
  // connect failed. Otherwise this puts the socket back into blocking mode.
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    why = "cannot connect to " + path + ": " + ErrnoText(errno);
    fd.Reset();
  }
  return fd;
}

UniqueFd Listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  if (!FillAddress(path, &address)) {
    *error = "socket path too long or empty: " + path;
    return UniqueFd();
  }
  // bind fails when the path already exists, so a leftover socket file has to go first. Other
  // kinds of file are left alone and make bind fail.
  if (IsSocketFile(path)) {
    // The probe connection closes again at once; its success shows that somebody is listening.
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

UniqueFd Accept(int listener) {
  int fd;
  do {
    // An accepted socket does not inherit these flags from the listener on Linux, so they are
    // asked for here.
    fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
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
  // `done` may fall inside either piece after a partial send, so the rest is worked out anew for
  // each call.
  return MoveAll(fd, POLLOUT, pieces.Size(), timeoutMs, [&](size_t done) {
    for (;;) {
      msghdr rest = pieces.Rest(done);
      long sent = MessageResult(::sendmsg(fd, &rest, MSG_NOSIGNAL | MSG_DONTWAIT));
      // A signal before any byte was sent is retried here, since MoveAll would take kFailed as
      // final.
      if (sent != kFailed || errno != EINTR) return sent;
    }
  });
}

long ReceiveAtLeast(int fd, void* first, size_t firstSize, void* second, size_t secondSize,
                    size_t least, int timeoutMs) {
  TwoPieces pieces(first, firstSize, second, secondSize);
  // More than both pieces can hold would never arrive, so it is refused before any waiting.
  if (least > pieces.Size()) return kFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t done = 0;
  bool wait = true;
  while (done < least) {
    // Later rounds poll only after a read found nothing, so bytes that have already arrived are
    // taken without another poll.
    if (wait && !WaitFor(fd, POLLIN, RemainingMs(deadline, timeoutMs))) return kFailed;
    msghdr rest = pieces.Rest(done);
    long got = MessageResult(::recvmsg(fd, &rest, MSG_DONTWAIT));
    if (got == kFailed && errno == EINTR) {
      // The interrupted read took nothing, and the data poll announced is still there, so it is
      // read again directly.
      wait = false;
      continue;
    }
    wait = got == kWouldBlock;
    if (wait) continue;
    if (got <= 0) return kFailed;
    done += static_cast<size_t>(got);
  }
  // Can exceed `least`: with pieces of 8 and 512 bytes and `least` 8, 100 bytes already waiting
  // give 100, of which 92 are in `second`.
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
    // MSG_NOSIGNAL makes a closed peer show up as a failed call rather than a SIGPIPE that could
    // end the process.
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
    // Entries keep the order of `items`, which lets the results be copied back by index. poll
    // skips a negative fd and reports nothing for it.
    entries.push_back(pollfd{item.fd, events, 0});
  }
  int ready = ::poll(entries.data(), entries.size(), timeoutMs);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].readable = (entries[i].revents & POLLIN) != 0;
    items[i].writable = (entries[i].revents & POLLOUT) != 0;
    // poll reports these three unasked. A hang-up can come together with POLLIN, so an item may be
    // both broken and readable, with data still to be read.
    items[i].broken = (entries[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return ready;
}

}  // namespace qv::scsi_socket
