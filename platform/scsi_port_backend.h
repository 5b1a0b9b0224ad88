#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform_error.h"

namespace qv {

// The outcome of one pass-through request: no failure when it completed,
// else why not (the request was malformed, no device answers at the address,
// the device node could not be opened, or the transport, adapter, driver or
// device failed it).
using PassThroughResult = PlatformError;

// One opened SCSI port (an adapter): takes pass-through request images.
//
// The buffer holds a pass-through header (Length 44, PathId, TargetId, Lun,
// CdbLength, SenseInfoLength, DataIn, DataTransferLength, TimeOutValue in
// seconds, DataBufferOffset, SenseInfoOffset, the CDB), a sense area and the
// data, laid out as the header's offsets say. `inSize` bytes are given to the
// port, up to `outSize` bytes come back into the same buffer (the updated
// header, sense and, for data-in commands, the data).
//
// Threading: one request at a time per port (implementations serialise).
class ScsiPort {
 public:
  virtual ~ScsiPort() = default;
  // True when the request completed; false when it could not be sent or the
  // device or adapter failed it.
  virtual bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) = 0;
  // The same request, answered with its cause. Ports that know why a request
  // failed override it (and answer PassThrough from it); the default runs
  // PassThrough and names no cause ("request failed").
  virtual PassThroughResult Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize);
};

// Opens SCSI ports by number. Closing a port is destroying it.
//
// Threading: Open may be called from any thread.
class ScsiPortBackend {
 public:
  virtual ~ScsiPortBackend() = default;
  // Null when port `portNumber` does not exist or cannot be opened.
  virtual std::unique_ptr<ScsiPort> Open(uint32_t portNumber) = 0;
};

// The backend of this process: the emulator's ports when the environment
// variable QVRLBN_SCSI_EMULATOR is set (a folder of Unix sockets, or
// "tcp:HOST:PORT"), else Linux SCSI generic. A "tcp:" value that is not
// HOST:PORT is reported on standard error and opens no port.
std::unique_ptr<ScsiPortBackend> MakeProcessScsiBackend();

}  // namespace qv
