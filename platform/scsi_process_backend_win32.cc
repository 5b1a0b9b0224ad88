// The SCSI ports of the process on Windows: the emulator's when
// QVRLBN_SCSI_EMULATOR is set (over TCP), else the port drivers'
// pass-through.

#include "platform/scsi_emulator_backend.h"
#include "platform/scsi_pass_through_backend.h"
#include "platform/scsi_port_backend.h"

namespace qv {

std::unique_ptr<ScsiPortBackend> MakeProcessScsiBackend() {
  if (std::unique_ptr<ScsiPortBackend> emulator = EmulatorScsiBackend::FromEnvironment()) {
    return emulator;
  }
  return std::make_unique<ScsiPassThroughBackend>(MakeWindowsScsiDeviceIo());
}

}  // namespace qv
