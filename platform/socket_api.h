#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qv {

// The IPv4 address family for SocketApi::Connect (AF_INET: 2 on every
// platform this builds for), so callers need no system header for it.
inline constexpr int kFamilyIPv4 = 2;

// Outcome of waiting for a descriptor to become ready.
enum class SocketWait { kReady, kTimeout, kError };

// The TCP/IPv4 calls the socket layer needs, as a seam: System() is the
// Linux implementation; tests wrap it to inject failures.
//
// Conventions: operations that can fail return 0 on success and an errno
// value on failure (the cause: PlatformError::FromErrno or ErrnoText in
// platform/platform_error.h give its text for a log line); byte transfers
// return a count or minus an errno value.
// Timeouts are microseconds, -1 without limit; any other negative timeout is
// an error. Descriptors are created close-on-exec; sends never raise SIGPIPE.
//
// Threading: the Linux implementation has no state; any thread may call it.
class SocketApi {
 public:
  virtual ~SocketApi() = default;

  // The process-wide Linux implementation.
  static SocketApi& System();

  // A TCP stream socket. `nonBlocking` is meant for listening sockets.
  virtual int OpenStream(bool nonBlocking, UniqueFd* socket) = 0;
  virtual int SetReuseAddress(int socket) = 0;
  // `address` and `port` in host byte order.
  virtual int Bind(int socket, uint32_t address, uint16_t port) = 0;
  virtual int Listen(int socket, int backlog) = 0;
  // Accepts one pending connection as a blocking, close-on-exec socket with
  // TCP_NODELAY set, and gives the peer's address in dotted-decimal form.
  virtual int Accept(int socket, UniqueFd* accepted, std::string* peer) = 0;
  virtual int Connect(int socket, int family, uint32_t address, uint16_t port) = 0;
  // The local port a socket is bound to (host order), or -1.
  virtual int LocalPort(int socket) = 0;

  virtual SocketWait WaitReadable(int socket, int timeout_us) = 0;
  virtual SocketWait WaitWritable(int socket, int timeout_us) = 0;
  // Waits until `socket` is readable or `wake` (an event descriptor) is
  // signalled. Returns kReady for the socket, kTimeout when woken.
  virtual SocketWait WaitReadableOrWoken(int socket, int wake) = 0;
  // As WaitReadableOrWoken, giving up after `timeout_ms` (kTimeout, as when
  // woken). An implementation without it says kError at once, which sends
  // its callers back to timed waits of their own.
  virtual SocketWait WaitReadableOrWokenFor(int /*socket*/, int /*wake*/, int /*timeout_ms*/) {
    return SocketWait::kError;
  }
  // Waits until one of `sockets` is readable or `wake` is signalled, at most
  // `timeout_ms` (-1 without limit). kReady with `readable[i]` set for each
  // readable socket; kTimeout when woken or timed out (nothing set). An
  // implementation without it says kError at once.
  virtual SocketWait WaitAnyReadableOrWokenFor(const std::vector<int>& /*sockets*/,
                                               int /*wake*/, int /*timeout_ms*/,
                                               std::vector<bool>* /*readable*/) {
    return SocketWait::kError;
  }

  virtual long Receive(int socket, char* buffer, int size, bool peek) = 0;
  virtual long Send(int socket, const char* data, int length) = 0;
  // As Receive (without peeking) and Send, but never blocking: -EAGAIN
  // when nothing can move at once. An implementation without them always
  // says -EAGAIN, which sends its callers to the waiting calls above.
  virtual long ReceiveNow(int /*socket*/, char* /*buffer*/, int /*size*/) { return -EAGAIN; }
  virtual long SendNow(int /*socket*/, const char* /*data*/, int /*length*/) { return -EAGAIN; }
  // As SendNow, telling the system that more follows at once (MSG_MORE): the
  // bytes may wait for more to fill a packet until a plain send or
  // PushPending.
  virtual long SendNowMore(int socket, const char* data, int length) {
    return SendNow(socket, data, length);
  }
  // Sends whatever SendNowMore left waiting.
  virtual int PushPending(int /*socket*/) { return 0; }
  // Shuts both directions down; the descriptor stays open.
  virtual int Shutdown(int socket) = 0;

  // An event descriptor for WaitReadableOrWoken, and its signal.
  virtual int OpenWakeEvent(UniqueFd* event) = 0;
  virtual int SignalWakeEvent(int event) = 0;
  // Takes back every signal the event holds, so that the next wait waits.
  virtual void ClearWakeEvent(int /*event*/) {}

  // IPv4 address (host order) of a dotted-decimal text or a host name.
  virtual bool ResolveIPv4(const std::string& host, uint32_t* address) = 0;
};

}  // namespace qv
