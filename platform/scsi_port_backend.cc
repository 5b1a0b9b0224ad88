/*
 * Supplies the default outcome report for SCSI ports and builds the process's backend from an
 * environment variable read at each call.
 */
#include "platform/scsi_port_backend.h"

#include <cstdlib>

#include "platform/scsi_emulator_backend.h"
#include "platform/scsi_generic_backend.h"

namespace qv {

PassThroughResult ScsiPort::Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  if (PassThrough(buffer, inSize, outSize)) return PassThroughResult();
  return PassThroughResult(PlatformError::Category::kUnspecified, 0, "request failed");
}

std::unique_ptr<ScsiPortBackend> MakeProcessScsiBackend() {
  const char* emulator = std::getenv("QVRLBN_SCSI_EMULATOR");
  // An empty value counts as unset, so both lead to the SCSI generic backend below.
  if (emulator != nullptr && *emulator != '\0') {
    return std::make_unique<EmulatorScsiBackend>(emulator);
  }
  return std::make_unique<ScsiGenericBackend>("/sys", "/dev", MakeLinuxSgIoDriver());
}

}  // namespace qv
