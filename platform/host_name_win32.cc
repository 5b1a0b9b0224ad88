// The host name from the system (no Winsock start-up needed).

#include <windows.h>

#include "platform/host_name.h"

namespace qv {

std::optional<std::string> GetHostName() {
  char name[128] = {};
  DWORD size = sizeof name - 1;
  if (!::GetComputerNameExA(ComputerNameDnsHostname, name, &size) || name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(name, size);
}

}  // namespace qv
