#pragma once

#include <scsi/sg.h>

#include <memory>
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
  // Opens an sg device node read-write into `device`; 0 or the errno.
  virtual int OpenDevice(const std::string& path, UniqueFd* device) = 0;
  // Runs SG_IO; 0 or the errno of the failed ioctl.
  virtual int Execute(int fd, sg_io_hdr_t& request) = 0;
};

std::shared_ptr<SgIoDriver> MakeLinuxSgIoDriver();

// Ports of the Linux SCSI generic driver: port n is SCSI host n
// (<sysfs>/class/scsi_host/host<n>); a request for (PathId, TargetId, Lun)
// goes with SG_IO to the sg node whose sysfs address is n:PathId:TargetId:Lun.
//
// A port reads the sg nodes of its host from sysfs once, when it is opened,
// and opens a target's node on the target's first request; the descriptor
// is kept for the port's life, so a stream of transfers costs one ioctl
// each. When the node is gone (open or SG_IO fails with ENODEV or ENXIO, or
// the open with ENOENT: the device was unplugged and perhaps plugged back
// under another sg number), the port reads sysfs again for that address,
// reopens and retries the request once.
//
// Threading: Open from any thread; a port's requests are serialised by its
// mutex, which also guards its target table and descriptors.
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

}  // namespace qv
