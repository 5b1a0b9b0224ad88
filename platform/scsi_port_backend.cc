#include "platform/scsi_port_backend.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/scsi_emulator_backend.h"
#include "platform/scsi_generic_backend.h"

namespace qv {

namespace {

// The backend of a setting that names no usable ports.
class NoScsiPorts : public ScsiPortBackend {
 public:
  std::unique_ptr<ScsiPort> Open(uint32_t) override { return nullptr; }
};

}  // namespace

PassThroughResult ScsiPort::Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  if (PassThrough(buffer, inSize, outSize)) return PassThroughResult();
  return PassThroughResult(PlatformError::Category::kUnspecified, 0, "request failed");
}

std::unique_ptr<ScsiPortBackend> MakeProcessScsiBackend() {
  const char* emulator = std::getenv("QVRLBN_SCSI_EMULATOR");
  if (emulator != nullptr && *emulator != '\0') {
    std::string error;
    std::unique_ptr<ScsiPortBackend> backend = EmulatorScsiBackend::FromSetting(emulator, &error);
    if (backend) return backend;
    // Said once, at the first use of the controllers; no port opens.
    std::fprintf(stderr, "QVRLBN_SCSI_EMULATOR=%s: %s; no SCSI port is used\n", emulator,
                 error.c_str());
    return std::make_unique<NoScsiPorts>();
  }
  return std::make_unique<ScsiGenericBackend>("/sys", "/dev", MakeLinuxSgIoDriver());
}

}  // namespace qv
