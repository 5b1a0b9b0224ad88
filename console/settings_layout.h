#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv {

class ConfigStore;

// Where each setting lives in the main settings file, its element name and
// its default, for the pages and the service alike. The notification
// settings (trap destinations, levels, e-mail) join these when their
// readers are built.
//
// Threading: the getters may be called from any thread; the store locks
// itself.
namespace settings {

inline constexpr char kRootPath[] = "/root";

// Below kRootPath.
inline constexpr char kConfigPort[] = "configport";
inline constexpr char kIdleTimeout[] = "idletimeout";
// The token of the controllers' event service (see notify/event_token.h).
inline constexpr char kEventToken[] = "eventtoken";

// Below ControllerPath(N).
inline constexpr char kHttpPort[] = "httpport";
inline constexpr char kCliPort[] = "cliport";

inline constexpr uint16_t kDefaultConfigPort = 7402;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
inline constexpr int kFirstHttpPort = 7412;
inline constexpr int kFirstCliPort = 7414;
inline constexpr int kControllerPortStep = 10;

// "/root/controller<N>", N in decimal.
std::string ControllerPath(uint32_t controllerIndex);
// 7412 + 10 N and 7414 + 10 N.
uint16_t DefaultHttpPort(uint32_t controllerIndex);
uint16_t DefaultCliPort(uint32_t controllerIndex);

// The console's TCP port: configport, kDefaultConfigPort when missing (the
// default is not written back).
uint16_t GetConfigPort(ConfigStore& store);
// How long a console connection may stay silent: idletimeout seconds,
// kDefaultIdleTimeout when missing or 0 (not written back either).
std::chrono::milliseconds GetConsoleIdleLimit(ConfigStore& store);

}  // namespace settings
}  // namespace qv
