#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "console/config_store.h"
#include "net/connection_server.h"

namespace qv {

// The web console's port and server, from the main settings file:
// - "/root" `configport`: the console's TCP port; 7402 when missing (the
//   default is not written back).
// - "/root" `idletimeout`: seconds a console connection may stay silent
//   before it is ended; 30 when missing or 0 (not written back either).
//
// Threading: the worker thread during ProxyServer::Init; the store locks
// itself.
inline constexpr uint16_t kDefaultConfigPort = 7402;
inline constexpr std::chrono::seconds kDefaultConsoleIdleLimit{30};
inline constexpr int kConsoleControllerIndex = 0;
inline constexpr int kConsoleBufferId = 0;

uint16_t GetConfigPort(ConfigStore& store = ProcessConfigStore());
std::chrono::milliseconds GetConsoleIdleLimit(ConfigStore& store = ProcessConfigStore());

// What the console server is built from.
struct ConsoleServerSetup {
  uint16_t port = kDefaultConfigPort;
  // Ends with "/"; holds "webguiroot/" and the error pages' "HTML/".
  std::string programFolder;
  ConfigStore* store = nullptr;  // not owned; null: the process store
  // How many controllers the controllers page lists; empty: the process's
  // controller channel.
  std::function<uint32_t()> controllerCount;
};

// The console's server: a listener on the port (all interfaces), a console
// handler with the web root, the error pages, the idle limit and the CGI
// pages, under a ConnectionServer with controller index 0 and buffer ID 0.
// Prints "Configuration server runs on port %d\n" on `out`. Nothing listens
// before the server is started.
std::unique_ptr<ConnectionServer> BuildConsoleServer(const ConsoleServerSetup& setup,
                                                     std::ostream& out);

}  // namespace qv
