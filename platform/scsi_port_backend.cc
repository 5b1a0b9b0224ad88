#include "platform/scsi_port_backend.h"

#include <cstdlib>

#include "platform/scsi_emulator_backend.h"
#include "platform/scsi_generic_backend.h"

namespace qv {

std::unique_ptr<ScsiPortBackend> MakeProcessScsiBackend() {
  const char* emulator = std::getenv("QVRLBN_SCSI_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    return std::make_unique<EmulatorScsiBackend>(emulator);
  }
  return std::make_unique<ScsiGenericBackend>("/sys", "/dev", MakeLinuxSgIoDriver());
}

}  // namespace qv
