#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/scsi_port_backend.h"

namespace qv {

// One opened SCSI port device of Windows (\\.\ScsiN:), as a seam: the real
// one (scsi_device_io_win32.cc) calls DeviceIoControl, tests use a fake.
//
// Threading: one request at a time (the port serialises).
class ScsiPortDevice {
 public:
  virtual ~ScsiPortDevice() = default;  // closes the device
  // IOCTL_SCSI_PASS_THROUGH_DIRECT with `request` as input and output, both
  // `size` bytes; 0, or the system's error code of the failed call.
  virtual uint32_t PassThroughDirect(uint8_t* request, uint32_t size) = 0;
};

// Opens port devices by number.
//
// Threading: any thread.
class ScsiDeviceIo {
 public:
  virtual ~ScsiDeviceIo() = default;
  // Null when the port does not exist or cannot be opened (`error`, may be
  // null, gets the system's error code).
  virtual std::unique_ptr<ScsiPortDevice> OpenPort(uint32_t portNumber, uint32_t* error) = 0;
};

// The system's port devices (Windows only).
std::unique_ptr<ScsiDeviceIo> MakeWindowsScsiDeviceIo();

// The x64 SCSI_PASS_THROUGH_DIRECT request the ports send: a 56-byte header
// (the request images carry the 44-byte 32-bit header of SCSI_PASS_THROUGH,
// whose data follows it; here the header points at the data), then the
// sense area.
//
//   0 Length(2) = 56  2 ScsiStatus  3 PathId  4 TargetId  5 Lun  6 CdbLength
//   7 SenseInfoLength  8 DataIn (0 out, 1 in, 2 none)  12 DataTransferLength(4)
//   16 TimeOutValue(4)  24 DataBuffer(8, a pointer)  32 SenseInfoOffset(4)
//   36 Cdb(16)  56 sense
struct ScsiPassThroughDirect {
  static constexpr uint32_t kHeaderSize = 56;
  static constexpr uint32_t kIoctl = 0x4D014;  // IOCTL_SCSI_PASS_THROUGH_DIRECT
  static constexpr uint32_t kDataBufferOffset = 24;
  static constexpr uint32_t kSenseInfoOffsetOffset = 32;
  static constexpr uint32_t kCdbOffset = 36;
};

// Ports of the Windows SCSI port drivers: each request image is checked,
// translated to SCSI_PASS_THROUGH_DIRECT (the data direction from the
// operation code, the INQUIRY's allocation length from its transfer length,
// as the SG backend does), sent, and the answer (ScsiStatus,
// DataTransferLength, the sense bytes, the data read) written back into the
// image as the port driver would have written it. The data moves through an
// aligned buffer of the port's own, so the adapter's alignment never
// depends on where the caller's data starts.
//
// Threading: Open from any thread; each port serialises its requests.
class ScsiPassThroughBackend : public ScsiPortBackend {
 public:
  explicit ScsiPassThroughBackend(std::shared_ptr<ScsiDeviceIo> io);
  std::unique_ptr<ScsiPort> Open(uint32_t portNumber) override;

 private:
  std::shared_ptr<ScsiDeviceIo> m_io;
};

}  // namespace qv
