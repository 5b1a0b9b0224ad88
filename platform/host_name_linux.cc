#include "platform/host_name.h"

#include <unistd.h>

namespace qv {

std::optional<std::string> GetHostName() {
  char name[128] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace qv
