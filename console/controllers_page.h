#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/page_document.h"
#include "web/http_request.h"

namespace qv {

class ConfigStore;

inline constexpr char kPortRangeMessage[] = "Port number should be in the range 1 to 65535.";
inline constexpr char kPortsSavedMessage[] =
    "Ports saved. New ports take effect when the service next starts.";

// What the controllers page reads besides the request.
struct ControllersPageSources {
  ConfigStore* store = nullptr;                 // settings; must be set
  std::function<uint32_t()> controllerCount;    // controllers found
  std::function<std::string()> localAddress;    // this machine's address
  // Whether controller `index` answers its transfers; unset: all do.
  std::function<bool(uint32_t index)> controllerAnswering;
  // Moves controller `index`'s tunnel to `port` at once: empty when the
  // tunnel now serves there, else why not (nothing changed then). Unset: a
  // saved port takes effect when the service next starts.
  std::function<std::string(uint32_t index, uint16_t port)> applyTunnelPort;
  // Looks for controllers found or gone since, and says what it found (the
  // "Rescan controllers" button, a POST with `rescan`); unset: no button.
  std::function<std::string()> rescanControllers;
};

// The parameter of the "Rescan controllers" button.
inline constexpr char kRescanParameter[] = "rescan";

// The controllers page ("controllers.cgi"): stores every port parameter of
// the request (controller_httpport_<hex index>, controller_cliport_<hex
// index>) that holds a port from 1 to 65535, then lists each controller with
// its stored ports, and the address for links to them. A controller that is
// not answering carries the attribute answering="no" (only then: the document
// of answering controllers stays as it always was). A rejected value adds one
// error message and leaves the stored port alone.
//
// A changed web-interface port is refused when another controller uses it
// (stored, or asked for in the same request) and, with an applier, is first
// moved to at once: a port the applier cannot serve (the console's, one
// another program holds) is refused with its cause, and one it serves is
// stored and reported ("Port 7432 of controller 1 is serving."). Without an
// applier, a request from a browser (one that accepts HTML) that stored
// ports without an error gets an information message that they take effect
// at the next start; other clients get the document without.
//
// A POST with `rescan` first looks for controllers (rescanControllers) and
// shows what it found as an information message; the list then shows the
// controllers as they are now. The document carries `rescan` (empty) when
// the page can rescan, so that the stylesheet shows the button.
//
// Threading: called under the CGI lock; the store has its own lock.
std::unique_ptr<PageDocument> BuildControllersPage(const HttpRequest& request,
                                                   const ControllersPageSources& sources);

// Whether `request` asks the controllers page to change something: it
// carries a port parameter (whether or not its value or controller is
// accepted) or asks for a rescan.
bool ChangesControllerPorts(const HttpRequest& request);

// The value of a port parameter read as a decimal number: leading white
// space, an optional sign, then digits up to the first other character; no
// digits give 0. Values far outside the port range are clamped (so they stay
// outside it) instead of overflowing.
int32_t ReadDecimalPort(std::string_view text);

// The address the browser used, taken from the Host header value: the text
// before its first ':', or all of it without a ':'. Empty for an empty value
// or one that starts with ':' (the page then uses the local address).
std::string HostPartOf(const std::string& host);

}  // namespace qv
