#pragma once

// The socket calls under the emulator transport's framing and under its
// choice of end (scsi_socket_io.cc): one implementation per platform, in
// scsi_socket_io_linux.cc and scsi_socket_io_win32.cc.
//
// Threading: no state; any thread may call.

#include <cstddef>
#include <string>

#include "platform/scsi_socket_io.h"

namespace qv::scsi_socket::calls {

// One piece of memory of a vectored send or receive.
struct Piece {
  void* data = nullptr;
  size_t size = 0;
};

// Waits up to `timeoutMs` (-1: no limit) until `fd` has bytes to give, or
// room for more when `write`; false on time-out or error.
bool WaitFor(int fd, bool write, int timeoutMs);

// One non-blocking send or receive of `count` pieces as one run of bytes:
// the bytes moved, 0 at end of stream (receive only), kWouldBlock or
// kFailed.
long SendPieces(int fd, const Piece* pieces, size_t count);
long ReceivePieces(int fd, const Piece* pieces, size_t count);

// ConnectNow and Listen of a TCP end, and ConnectNow of a Unix socket's
// path; `error` says why they fail.
UniqueFd ConnectTcp(const Endpoint& end, std::string* error);
UniqueFd ListenTcp(const Endpoint& end, std::string* error);
UniqueFd ConnectUnix(const std::string& path, std::string* error);

}  // namespace qv::scsi_socket::calls
