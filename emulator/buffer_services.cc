#include "emulator/buffer_services.h"

namespace qv {

std::vector<std::string> BufferServiceOptionNames() { return {}; }

bool InstallBufferServices(const EmulatorOptions&, BufferServiceRegistry&, std::string*) {
  return true;
}

}  // namespace qv
