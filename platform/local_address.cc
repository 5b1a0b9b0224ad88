#include "platform/local_address.h"

#include <algorithm>

namespace qv {

bool IsInterfaceAddress(uint32_t address) {
  if (address == 0) return false;  // INADDR_ANY
  const std::vector<uint32_t> own = InterfaceAddresses();
  return std::find(own.begin(), own.end(), address) != own.end();
}

}  // namespace qv
