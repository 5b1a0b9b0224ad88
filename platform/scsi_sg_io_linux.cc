/*
 * Opens device nodes and issues SG_IO requests, turning the kernel's -1 and errno convention into
 * a returned error number, with 0 for success.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/scsi_generic_backend.h"

namespace qv {

namespace {

class LinuxSgIoDriver : public SgIoDriver {
 public:
  int OpenDevice(const std::string& path, UniqueFd* device) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // `device` is left untouched on failure.
    if (fd < 0) return errno;
    device->Reset(fd);
    return 0;
  }

  int Execute(int fd, sg_io_hdr_t& request) override {
    int rc;
    do {
      rc = ::ioctl(fd, SG_IO, &request);
    } while (rc < 0 && errno == EINTR);
    // 0 means only that the ioctl itself went through; a failure of the adapter or device is
    // reported in the status fields of `request`.
    return rc < 0 ? errno : 0;
  }
};

}  // namespace

std::shared_ptr<SgIoDriver> MakeLinuxSgIoDriver() { return std::make_shared<LinuxSgIoDriver>(); }

}  // namespace qv
