#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "console/settings_layout.h"
#include "console/user_accounts.h"
#include "net/connection_server.h"
#include "service/console_certificate.h"
#include "service/service_components.h"

namespace qv {

// The web console's server. Its port ("/root" `configport`), idle limit
// ("/root" `idletimeout`) and listen address ("/root" `listenaddress`) are
// read with the settings layout's getters.
//
// Threading: the worker thread during ProxyServer::Init; the store locks
// itself.
inline constexpr int kConsoleControllerIndex = 0;
inline constexpr int kConsoleBufferId = 0;

// What the console server is built from besides the service's components.
struct ConsoleServerSetup {
  uint16_t port = settings::kDefaultConfigPort;
  // The HTTPS port; 0: none.
  uint16_t httpsPort = 0;
  // Holds the certificate and key of the HTTPS port (ConsoleCertificate);
  // ends with "/".
  std::string programFolder;
  // The names a self-made certificate is for (unset: this host's).
  std::function<ConsoleCertificate::HostNames()> certificateNames;
  // Ends with "/"; holds "images/" and "xsl/".
  std::string webRoot;
  // How many controllers the controllers page lists.
  std::function<uint32_t()> controllerCount;
  // Which of them answer (unset: all do).
  std::function<bool(uint32_t index)> controllerAnswering;
  // Moves a controller's tunnel to a saved port at once (see
  // ControllersPageSources); unset: saved ports wait for the next start.
  std::function<std::string(uint32_t index, uint16_t port)> applyTunnelPort;
  // The "Rescan controllers" button's action (see ControllersPageSources);
  // unset: no button.
  std::function<std::string()> rescanControllers;
  // The administrator accounts the console's access rules check (not owned,
  // must outlive the server); null: no access rules (every request is the
  // local user's, as before accounts existed).
  UserAccounts* accounts = nullptr;
  // Where the console's port and listen address are written for programs of
  // any user (settings::kConsoleAddressFileName in the program folder);
  // empty: nowhere.
  std::string addressFile;
};

class ConsoleAccess;
class HttpHandler;
class TlsCommAgent;

// The one handler both console ports share, and the parts of it that a
// reload sets again (both live as long as the handler).
struct ConsoleHandlerParts {
  std::shared_ptr<ProtocolHandler> handler;
  HttpHandler* http = nullptr;      // the idle limit
  ConsoleAccess* access = nullptr;  // the HTTPS port it names; null without accounts
};
ConsoleHandlerParts BuildConsoleHandler(const ConsoleServerSetup& setup,
                                        ServiceComponents& components, std::ostream& out);
// The console's listen address as a start reads it (every interface, with a
// notice, when the setting names none that can be used).
uint32_t ConsoleListenAddress(ConfigStore& store);
// Writes the console's port and address into `path` (none when empty) in
// the settings' own form, for console_launcher; a failure is one line.
void WriteConsoleAddressFile(FileSystem& files, const std::string& path, uint16_t port,
                             uint32_t address, std::ostream& out);
// A console server (controller index 0, buffer ID 0) on `port` and
// `address` serving `handler`, over TLS on `tls` unless that is null;
// `*tlsAgent` then points at its listener, which lives as long as the server.
std::unique_ptr<ConnectionServer> MakeConsoleServer(
    const std::shared_ptr<ProtocolHandler>& handler, uint16_t port, uint32_t address,
    std::shared_ptr<const TlsServerContext> tls, ServiceComponents& components,
    TlsCommAgent** tlsAgent = nullptr);

// The console's servers. First the plain one: a listener on the port (on the
// listen address, every interface unless the settings name one of this
// host's), a console handler with the web root, the components' web options
// and send lock, the idle limit and the CGI pages on the components'
// settings store, under a ConnectionServer with controller index 0, buffer
// ID 0 and the components' instance IDs; it prints "Configuration server
// runs on port %d\n" on `out`. Then, unless the HTTPS port is 0 or the
// certificate cannot be used (ConsoleCertificate prints why), a TLS
// listener on the HTTPS port and the same address under a second
// ConnectionServer that shares the one console handler (one set of pages,
// one response lock); it prints "Configuration server (HTTPS) runs on port
// %d\n". Nothing listens before a server is started. `components` must
// outlive the servers; the handler lives until the last of them is gone.
std::vector<std::unique_ptr<ConnectionServer>> BuildConsoleServers(
    const ConsoleServerSetup& setup, ServiceComponents& components, std::ostream& out);

}  // namespace qv
