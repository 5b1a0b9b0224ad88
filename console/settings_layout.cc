#include "console/settings_layout.h"

#include "console/config_store.h"

namespace qv::settings {

std::string ControllerPath(uint32_t controllerIndex) {
  return "/root/controller" + std::to_string(controllerIndex);
}

std::string TrapDestinationPath(int destination) {
  return std::string(kTrapPath) + "/trap" + std::to_string(destination);
}

namespace {

uint16_t PortOf(int firstPort, uint32_t controllerIndex) {
  return static_cast<uint16_t>(firstPort + kControllerPortStep * static_cast<int>(controllerIndex));
}

}  // namespace

uint16_t DefaultHttpPort(uint32_t controllerIndex) {
  return PortOf(kFirstHttpPort, controllerIndex);
}

uint16_t DefaultCliPort(uint32_t controllerIndex) { return PortOf(kFirstCliPort, controllerIndex); }

uint16_t GetConfigPort(ConfigStore& store) {
  uint16_t port = 0;
  if (store.GetShort(kRootPath, kConfigPort, &port)) return port;
  return kDefaultConfigPort;
}

std::chrono::milliseconds GetConsoleIdleLimit(ConfigStore& store) {
  uint16_t seconds = 0;
  // Zero would end every connection before its first request could arrive.
  if (!store.GetShort(kRootPath, kIdleTimeout, &seconds) || seconds == 0) {
    return kDefaultIdleTimeout;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace qv::settings
