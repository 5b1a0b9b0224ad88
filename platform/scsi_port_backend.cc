#include "platform/scsi_port_backend.h"

namespace qv {

namespace {

class NoPortsBackend : public ScsiPortBackend {
 public:
  std::unique_ptr<ScsiPort> Open(uint32_t) override { return nullptr; }
};

}  // namespace

std::unique_ptr<ScsiPortBackend> MakeProcessScsiBackend() {
  return std::make_unique<NoPortsBackend>();
}

}  // namespace qv
