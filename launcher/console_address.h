#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Where the web console of the local qvrlbnsvr listens, as the launcher
// learns it from the main settings file beside it.
//
// Threading: plain functions without state; any thread.

// The port qvrlbnsvr's console uses when the settings name none.
inline constexpr uint16_t kDefaultConsolePort = 7402;

// The console port held by the settings file text `settings`: the hex text
// of `configport` under the document element `root`, read the way the
// service reads it (a 16-bit number; a text of more than 9 characters reads
// as empty). kDefaultConsolePort when the text does not parse or holds a
// zero byte (the service sets such a file aside), the element is missing,
// or the value is 0 (the service then listens on a port of the
// system's choosing, which nobody outside it can know).
uint16_t ConsolePortFromSettings(std::string_view settings);

// The host name the console is opened on when it listens on every interface.
inline constexpr char kConsoleHostName[] = "localhost";

// Whether an IPv4 address (host byte order) belongs to this host.
using HostAddressCheck = std::function<bool(uint32_t address)>;

// The host of the console URL for the settings file text `settings`: the
// address that `listenaddress` under `root` names, in dotted decimal, when
// the service listens on it alone (blanks around it ignored, an IPv4
// address that `isHostAddress` owns and not 0.0.0.0); kConsoleHostName
// otherwise (also for a text that does not parse or holds a zero byte),
// when the service listens on every interface. A name could
// resolve to an address the console does not listen on ("localhost" to
// ::1), the address itself cannot.
std::string ConsoleHostFromSettings(std::string_view settings,
                                    const HostAddressCheck& isHostAddress);

// "http://localhost:<port>/".
std::string ConsoleUrl(uint16_t port);
// "http://<host>:<port>/".
std::string ConsoleUrl(std::string_view host, uint16_t port);

}  // namespace qv
