// The SCSI ports of the process on Linux: the emulator's when
// QVRLBN_SCSI_EMULATOR is set, else the SCSI generic driver's.

#include "platform/scsi_emulator_backend.h"
#include "platform/scsi_generic_backend.h"
#include "platform/scsi_port_backend.h"

namespace qv {

std::unique_ptr<ScsiPortBackend> MakeProcessScsiBackend() {
  if (std::unique_ptr<ScsiPortBackend> emulator = EmulatorScsiBackend::FromEnvironment()) {
    return emulator;
  }
  return std::make_unique<ScsiGenericBackend>("/sys", "/dev", MakeLinuxSgIoDriver());
}

}  // namespace qv
