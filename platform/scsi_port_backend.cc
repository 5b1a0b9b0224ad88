#include "platform/scsi_port_backend.h"

namespace qv {

PassThroughResult ScsiPort::Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  if (PassThrough(buffer, inSize, outSize)) return PassThroughResult();
  return PassThroughResult(PlatformError::Category::kUnspecified, 0, "request failed");
}

}  // namespace qv
