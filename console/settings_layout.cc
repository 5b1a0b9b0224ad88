/*
 * Turns entries of the settings store into typed values for the console, the tunnels and the
 * rescan: ports, addresses, durations and host names. The getters keep no state of their own; each
 * call reads the ConfigStore it is given, so a caller that needs a steady value keeps the result.
 * Ports pass through ReadRootPort and listen addresses through ReadListenAddress, which tell a
 * missing entry from an unusable one. Only GetConsoleHttpsPort writes to the store.
 */
#include "console/settings_layout.h"

#include <optional>
#include <string_view>

#include "common/dotted_ipv4.h"
#include "common/hex_to_int.h"
#include "common/trim_blanks.h"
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
  // Fits 16 bits up to index 5812 (7412 + 58120 = 65532); the cast wraps beyond that.
  return static_cast<uint16_t>(firstPort + kControllerPortStep * static_cast<int>(controllerIndex));
}

}  // namespace

uint16_t DefaultHttpPort(uint32_t controllerIndex) {
  return PortOf(kFirstHttpPort, controllerIndex);
}

uint16_t DefaultCliPort(uint32_t controllerIndex) { return PortOf(kFirstCliPort, controllerIndex); }

namespace {

// The port a "/root" entry holds in hexadecimal, or nothing for a missing
// entry. A text that is not a port gives `defaultPort`, with a notice.
std::optional<uint16_t> ReadRootPort(ConfigStore& store, const char* name, uint16_t defaultPort) {
  char text[64] = {};
  if (!store.GetString(kRootPath, name, text, sizeof text)) return std::nullopt;
  const std::string_view digits(text);
  uint32_t port = 0;
  // Eight hex digits fill 32 bits exactly, so the limit keeps the sum from wrapping, while leading
  // zeros as in "00001d4c" still pass.
  bool valid = !digits.empty() && digits.size() <= 8;
  for (char c : digits) {
    const int digit = HexDigitValue(c);
    if (digit < 0) valid = false;
    // Skipped once a character has failed, so a negative digit never enters the sum. "1d4c" runs
    // through 1, 29, 468 and 7500.
    if (valid) port = port * 16 + static_cast<uint32_t>(digit);
  }
  if (valid && port <= 0xffff) return static_cast<uint16_t>(port);
  store.Notice("Setting " + std::string(name) + " \"" + std::string(digits) +
               "\" is not a port; the console uses port " + std::to_string(defaultPort));
  return defaultPort;
}

}  // namespace

uint16_t GetConfigPort(ConfigStore& store) {
  return ReadRootPort(store, kConfigPort, kDefaultConfigPort).value_or(kDefaultConfigPort);
}

uint16_t GetConsoleHttpsPort(ConfigStore& store) {
  // Unusable text comes back as the default, and a stored 0 as 0, both as filled optionals; only a
  // missing entry reaches the write below.
  if (auto port = ReadRootPort(store, kConsoleHttpsPort, kDefaultConsoleHttpsPort)) return *port;
  store.SetShort(kRootPath, kConsoleHttpsPort, kDefaultConsoleHttpsPort);
  return kDefaultConsoleHttpsPort;
}

std::chrono::minutes GetRescanInterval(ConfigStore& store) {
  uint16_t minutes = 0;
  if (!store.GetShort(kRootPath, kRescanInterval, &minutes)) return kDefaultRescanInterval;
  return std::chrono::minutes(minutes);
}

std::chrono::milliseconds GetConsoleIdleLimit(ConfigStore& store) {
  uint16_t seconds = 0;
  // Zero would end every connection before its first request could arrive.
  if (!store.GetShort(kRootPath, kIdleTimeout, &seconds) || seconds == 0) {
    return kDefaultIdleTimeout;
  }
  return std::chrono::seconds(seconds);
}

std::optional<uint32_t> ReadListenAddress(ConfigStore& store, const std::string& path,
                                          const HostAddressCheck& isHostAddress,
                                          std::string* why) {
  char text[kListenAddressBufferSize] = {};
  // This zero is a usable answer, unlike nullopt: callers must test the optional, not the number.
  if (!store.GetString(path.c_str(), kListenAddress, text, sizeof text)) return kEveryInterface;
  std::string value(text);
  TrimBlanks(value);
  // An entry of blanks alone is empty by now and gets the default instead of failing to parse.
  if (value.empty()) return kEveryInterface;
  const std::optional<uint32_t> address = ParseDottedIpv4(value);
  const char* unusable = nullptr;
  if (!address) {
    unusable = "an IPv4 address";
  } else if (*address != kEveryInterface && !isHostAddress(*address)) {
    unusable = "an address of this host";
  }
  // Past this point the address is refused; `why` is written only then and has to be non-null.
  if (unusable == nullptr) return *address;
  *why = "Setting " + std::string(kListenAddress) + " \"" + value + "\" of " + path + " is not " +
         unusable;
  return std::nullopt;
}

uint32_t GetListenAddress(ConfigStore& store, const std::string& path, std::string_view listener,
                          const HostAddressCheck& isHostAddress) {
  std::string why;
  if (auto address = ReadListenAddress(store, path, isHostAddress, &why)) return *address;
  store.Notice(why + "; " + std::string(listener) + " listens on every interface");
  return kEveryInterface;
}

std::chrono::milliseconds GetTunnelIdleLimit(ConfigStore& store, uint32_t controllerIndex) {
  uint16_t seconds = 0;
  // Zero would end every stream at its first quiet moment.
  if (!store.GetShort(ControllerPath(controllerIndex).c_str(), kIdleTimeout, &seconds) ||
      seconds == 0) {
    return kDefaultTunnelIdleTimeout;
  }
  return std::chrono::seconds(seconds);
}

std::vector<std::string> GetConsoleHostNames(ConfigStore& store) {
  char text[kConsoleHostNamesBufferSize] = {};
  if (!store.GetString(kRootPath, kConsoleHostNames, text, sizeof text)) return {};
  std::vector<std::string> names;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // Without a comma, npos as the length takes all that is left. " a, ,b," gives "a" and "b": the
    // blank piece is dropped, and the last comma leaves `rest` empty, which ends the loop.
    std::string name(rest.substr(0, comma));
    TrimBlanks(name);
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

}  // namespace qv::settings
