#pragma once

#include <scsi/sg.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/scsi_port_backend.h"
#include "platform/scsi_request_header.h"
#include "platform/unique_fd.h"

namespace qv {

// The two kernel calls of the SCSI generic driver, as a seam for tests.
//
// Threading: the Linux implementation has no state.
class SgIoDriver {
 public:
  virtual ~SgIoDriver() = default;
  // Opens an sg device node read-write; invalid on failure.
  virtual UniqueFd OpenDevice(const std::string& path) = 0;
  // Runs SG_IO; 0 or the errno of the failed ioctl.
  virtual int Execute(int fd, sg_io_hdr_t& request) = 0;
};

std::shared_ptr<SgIoDriver> MakeLinuxSgIoDriver();

// Ports of the Linux SCSI generic driver: port n is SCSI host n
// (<sysfs>/class/scsi_host/host<n>); a request for (PathId, TargetId, Lun)
// goes with SG_IO to the sg node whose sysfs address is n:PathId:TargetId:Lun.
//
// Threading: Open from any thread; a port serialises its requests.
class ScsiGenericBackend : public ScsiPortBackend {
 public:
  ScsiGenericBackend(std::string sysfsRoot, std::string devRoot,
                     std::shared_ptr<SgIoDriver> driver);
  std::unique_ptr<ScsiPort> Open(uint32_t portNumber) override;

 private:
  std::string m_sysfsRoot;
  std::string m_devRoot;
  std::shared_ptr<SgIoDriver> m_driver;
};

// How a completed SG_IO request is judged, in the order of sg3_utils: the
// ioctl's errno, then the host (adapter) status, then the driver status, then
// the device status with its sense key.
enum class SgOutcome { kGood, kIoctlFailed, kHostError, kDriverError, kDeviceError };
SgOutcome ClassifySgResult(int ioctlErrno, const sg_io_hdr_t& done, const uint8_t* sense);

// The CDB bytes actually sent for a request: the length the operation code's
// group implies (6 for INQUIRY, 10 for READ/WRITE BUFFER); for an INQUIRY
// whose allocation length is 0, the request's DataTransferLength instead.
// Nothing when the header's CdbLength is shorter than the group implies.
struct SgCommand {
  uint8_t bytes[16] = {};
  uint8_t length = 0;
};
std::optional<SgCommand> BuildSgCommand(const ScsiRequestHeader& header);

// Transfer direction: from the operation code (INQUIRY and READ BUFFER from
// the device, WRITE BUFFER to it) because the images carry DataIn 1 for both;
// other codes follow DataIn. No data means no transfer.
int SgDirection(const ScsiRequestHeader& header);

}  // namespace qv
