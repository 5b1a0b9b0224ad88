#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Where the web console of the local qvrlbnsvr listens, as the launcher
// learns it from the main settings file beside it.

// The port qvrlbnsvr's console uses when the settings name none.
inline constexpr uint16_t kDefaultConsolePort = 7402;

// The console port held by the settings file text `settings`: the hex text
// of `configport` under the document element `root`, read the way the
// service reads it (a 16-bit number; a text of more than 9 characters reads
// as empty). kDefaultConsolePort when the text does not parse, the element
// is missing, or the value is 0 (the service then listens on a port of the
// system's choosing, which nobody outside it can know).
uint16_t ConsolePortFromSettings(std::string_view settings);

// "http://localhost:<port>/".
std::string ConsoleUrl(uint16_t port);

}  // namespace qv
