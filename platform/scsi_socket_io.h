#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qv {

// Stream sockets and poll, as the emulated SCSI transport uses them on both
// ends: Unix stream sockets, or TCP where a platform has none (the framing is
// the same on both). Descriptors are close-on-exec; sends never raise
// SIGPIPE; TCP connections send without delay (Nagle off), as requests and
// replies alternate.
//
// Threading: no state; any thread may call.
namespace scsi_socket {

// One end of the transport: a Unix stream socket's path, or a TCP host (a
// name or a numeric IPv4 or IPv6 address) and port.
struct Endpoint {
  std::string path;  // the Unix socket, when `host` is empty
  std::string host;
  uint16_t port = 0;

  static Endpoint Unix(std::string path);
  static Endpoint Tcp(std::string host, uint16_t port);
  bool IsTcp() const { return !host.empty(); }
  // The TCP end `offset` ports above this one; none past port 65535.
  std::optional<Endpoint> Above(uint32_t offset) const;
  // The path, or "host:port" ("[::1]:7000" for an IPv6 address).
  std::string Text() const;
};

// "HOST:PORT" as a TCP end: HOST a name, an IPv4 address or an IPv6 address
// in brackets ("[::1]:7000"), PORT 1 to 65535. None, with `error`, for
// anything else.
std::optional<Endpoint> ParseTcpEndpoint(const std::string& text, std::string* error);

// Whether this platform has Unix stream sockets (Windows has none here: its
// programs use TCP).
bool HasUnixSockets();

// Longest socket path that fits sockaddr_un (longer paths are refused, never
// cut short).
size_t MaxPathLength();

// Connects to the socket at `path`; invalid when it is absent or refuses.
UniqueFd Connect(const std::string& path);

// Connects to `end`, waiting at most kConnectTimeoutMs; invalid when it is
// absent, refuses or does not answer in time. `error` (may be null) says
// why. A Unix socket connects at once or not at all (a listener whose queue
// of pending connections is full counts as refusing); a TCP host refuses at
// once too when nothing listens there. The socket is blocking once connected.
constexpr int kConnectTimeoutMs = 2000;
UniqueFd ConnectNow(const Endpoint& end, std::string* error);

// Binds and listens at `end` (non-blocking). A stale socket file nobody
// listens on is replaced; a live one is an error, and so is a TCP port
// in use. `error` says why.
UniqueFd Listen(const Endpoint& end, std::string* error);
UniqueFd Listen(const std::string& path, std::string* error);

// The TCP port a listener is bound to (Listen at port 0 takes a free one); 0
// when it is no TCP socket.
uint16_t BoundTcpPort(int listener);

// Accepts one pending connection as a non-blocking socket; invalid if none.
UniqueFd Accept(int listener);

// Removes a socket file; absent is fine.
void RemovePath(const std::string& path);

// Moves all `size` bytes on a blocking socket within `timeoutMs` (-1: no
// limit), polling only while the socket cannot take or give bytes at once.
// False on error, end of stream or time-out.
bool SendAll(int fd, const void* data, size_t size, int timeoutMs);
bool ReceiveAll(int fd, void* data, size_t size, int timeoutMs);

// SendAll of `first` followed by `second` as one stream of bytes, in a single
// call when the socket takes both at once: a request's framing and its data
// reach the peer together, waking it once.
bool SendBoth(int fd, const void* first, size_t firstSize, const void* second,
              size_t secondSize, int timeoutMs);
// Receives into `first`, then on into `second`, until at least `least`
// bytes are in (least <= firstSize + secondSize), taking whatever more has
// already arrived, up to both sizes. Waits before the first call: meant for a
// reply the peer is still working on. Returns the bytes received, or kFailed
// on error, end of stream or time-out.
long ReceiveAtLeast(int fd, void* first, size_t firstSize, void* second, size_t secondSize,
                    size_t least, int timeoutMs);

// Non-blocking single calls: a count, 0 at end of stream (receive only),
// kWouldBlock, or kFailed.
constexpr long kWouldBlock = -2;
constexpr long kFailed = -1;
long ReceiveSome(int fd, void* data, size_t size);
long SendSome(int fd, const void* data, size_t size);

struct PollItem {
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  // Results:
  bool readable = false;
  bool writable = false;
  bool broken = false;  // error or hang-up
};

// Waits up to `timeoutMs` (-1: no limit) for any item. Returns the number of
// ready items, 0 on time-out (also when interrupted), -1 on error.
int Poll(std::vector<PollItem>& items, int timeoutMs);

}  // namespace scsi_socket
}  // namespace qv
