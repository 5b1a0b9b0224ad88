#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace qv {

// Unix stream sockets and poll, as the emulated SCSI transport uses them on
// both ends. Descriptors are close-on-exec; sends never raise SIGPIPE.
//
// Threading: no state; any thread may call.
namespace scsi_socket {

// Longest socket path that fits sockaddr_un (longer paths are refused, never
// cut short).
size_t MaxPathLength();

// Connects to the socket at `path`; invalid when it is absent or refuses.
UniqueFd Connect(const std::string& path);

// As Connect, but never waits: a listener whose queue of pending
// connections is full counts as refusing. The socket is blocking once
// connected. `error` (may be null) says why it failed.
UniqueFd ConnectNow(const std::string& path, std::string* error);

// Binds and listens at `path` (non-blocking). A stale socket file nobody
// listens on is replaced; a live one is an error. `error` says why.
UniqueFd Listen(const std::string& path, std::string* error);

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
