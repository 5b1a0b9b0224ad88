/*
 * Assembles the web console from its settings: one request handler carrying the CGI pages, access
 * rules and metrics, and connection servers that serve it on a port and address, with or without
 * TLS. BuildConsoleHandler fills the dispatcher first and then moves it into the handler, and
 * MakeConsoleServer wraps that shared handler once per server. The callbacks installed here keep
 * references to the components, the store and `out`, so these must outlive the handler.
 * BuildConsoleServers leaves the order of construction to ConsoleServers and only takes the
 * finished servers out of it.
 */
#include "service/console_port.h"

#include "console/cgi_names.h"
#include "common/dotted_ipv4.h"
#include "common/line_priority.h"
#include "console/console_access.h"
#include "console/email_page.h"
#include "console/metrics_page.h"
#include "console/snmp_page.h"
#include "controller/controller_channel.h"
#include "net/shared_protocol_handler.h"
#include "net/socket_comm_agent.h"
#include "net/tls_comm_agent.h"
#include "platform/host_name.h"
#include "platform/local_address.h"
#include "service/console_handler.h"
#include "service/console_print.h"
#include "service/console_servers.h"

namespace qv {
namespace {

std::string HostNameOrEmpty() { return GetHostName().value_or(""); }

constexpr char kConsoleListenerName[] = "the console";

// The controllers as the metrics page shows them: the count and answering
// marks of the setup, where and what each is from the channel's table.
std::vector<MetricsController> ListControllers(const ConsoleServerSetup& setup,
                                               ServiceComponents& components) {
  std::vector<MetricsController> found;
  // With no count callback the list stays empty.
  const uint32_t count = setup.controllerCount ? setup.controllerCount() : 0;
  for (uint32_t index = 0; index < count; ++index) {
    const ControllerIdentity identity = components.Channel().Identity(index);
    MetricsController controller;
    controller.port = identity.port;
    controller.pathId = identity.pathId;
    controller.targetId = identity.targetId;
    controller.vendor = identity.vendor;
    controller.product = identity.product;
    controller.revision = identity.revision;
    // An unset callback counts every listed controller as answering.
    controller.isAnswering = !setup.controllerAnswering || setup.controllerAnswering(index);
    found.push_back(std::move(controller));
  }
  return found;
}

}  // namespace

// A file that cannot be written costs the launcher only the moved port: a
// line, and the service goes on.
void WriteConsoleAddressFile(FileSystem& files, const std::string& path, uint16_t port,
                             uint32_t address, std::ostream& out) {
  if (path.empty()) return;
  // The port is written in hexadecimal: 7402 becomes 1cea.
  std::string text = FormatText("<root>\n    <%s>%x</%s>\n", settings::kConfigPort,
                                static_cast<unsigned>(port), settings::kConfigPort);
  // Listening on every interface is expressed by leaving the address element out, so the file then
  // holds the port alone.
  if (address != SocketCommAgent::kEveryInterface) {
    text += FormatText("    <%s>%s</%s>\n", settings::kListenAddress,
                       DottedIpv4Text(address).c_str(), settings::kListenAddress);
  }
  text += "</root>\n";
  if (const FileStatus written = files.WriteAtomically(path, text, kPublicFileMode); !written) {
    Print(out, "The console's address could not be written for console_launcher: %s\n",
          written.Text().c_str());
  }
}

namespace {

// The callbacks capture `store` and `out` by reference, so both must outlive the returned object.
// The extra host names are read from the store at each call instead of being copied here, so a
// changed setting is seen without a rebuild.
std::unique_ptr<ConsoleAccess> MakeConsoleAccess(UserAccounts& accounts, ConfigStore& store,
                                                 uint16_t httpsPort, std::ostream& out) {
  ConsoleHostNames::Sources names;
  names.hostName = GetHostName;
  names.isHostAddress = IsInterfaceAddress;
  names.extraNames = [&store] { return settings::GetConsoleHostNames(store); };
  auto access = std::make_unique<ConsoleAccess>(
      accounts, ConsoleHostNames(std::move(names)), [&out](int level, const std::string& line) {
        Print(out, "%s%s", LinePrefix(level), line.c_str());
      });
  access->SetHttpsPort(httpsPort);
  return access;
}

}  // namespace

ConsoleHandlerParts BuildConsoleHandler(const ConsoleServerSetup& setup,
                                        ServiceComponents& components, std::ostream& out) {
  ConsoleHandlerParts parts;
  ConfigStore& store = components.Store();
  FileSystem& files = components.Files();
  auto pages = std::make_unique<CgiDispatcher>(store, setup.webRoot, setup.controllerCount,
                                               files, components.Web(), components.SendLock());
  pages->SetHeaderInfo(HostNameOrEmpty(), QV_VERSION);
  pages->SetControllerAnswering(setup.controllerAnswering);
  pages->SetTunnelPortApplier(setup.applyTunnelPort);
  pages->SetControllerRescan(setup.rescanControllers);
  // The page is held by the callback that uses it, so it lives as long as that callback does.
  auto snmp = std::make_shared<SnmpPage>(store, components.Traps(), HostNameOrEmpty);
  snmp->SetSealer(&components.Sealer());
  pages->SetPageBuilder(kCgiSnmp,
                        [snmp](const HttpRequest& request) { return snmp->BuildSnmpPage(request); });
  auto email = std::make_shared<EmailPage>(components.Mail());
  pages->SetPageBuilder(kCgiEmail, [email](const HttpRequest& request) {
    return email->BuildEmailPage(request);
  });
  // Both email callbacks share one EmailPage, so what the slow step prepares and what the builder
  // shows come from the same object.
  pages->SetSlowStep(kCgiEmail, [email](const HttpRequest& request) {
    return email->PrepareTestEmail(request);
  });
  if (setup.accounts != nullptr) {
    auto access = MakeConsoleAccess(*setup.accounts, store, setup.httpsPort, out);
    access->SetMetrics(&components.Metrics());
    // The raw pointer is taken before the move; afterwards `access` is null. Without accounts
    // parts.access stays null, and users of it must check.
    parts.access = access.get();
    pages->SetAccess(std::move(access));
  }
  // `setup` is captured by value because the page outlives this call and the caller's setup may
  // not.
  auto metrics = std::make_shared<MetricsPage>(
      components.Metrics(),
      [setup, &components] { return ListControllers(setup, components); }, QV_VERSION);
  pages->SetTextPage(kMetricsPageName, kMetricsContentType,
                     [metrics] { return metrics->Text(); });
  auto handler = std::make_shared<ConsoleHandler>(std::move(pages), files, components.Web(),
                                                  components.SendLock());
  handler->SetRootFolder(setup.webRoot);
  handler->SetIdleLimit(settings::GetConsoleIdleLimit(store));
  // Also read before the move below empties `handler`. It stays valid for as long as parts.handler
  // or a server holds the handler.
  parts.http = handler.get();
  parts.handler = std::move(handler);
  return parts;
}

// For a start only: a reload reads the same setting through ReadListenAddress, so that an unusable
// value keeps the served address instead of falling back to every interface.
uint32_t ConsoleListenAddress(ConfigStore& store) {
  return settings::GetListenAddress(store, settings::kRootPath, kConsoleListenerName,
                                    IsInterfaceAddress);
}

std::unique_ptr<ConnectionServer> MakeConsoleServer(
    const std::shared_ptr<ProtocolHandler>& handler, uint16_t port, uint32_t address,
    std::shared_ptr<const TlsServerContext> tls, ServiceComponents& components,
    TlsCommAgent** tlsAgent) {
  std::unique_ptr<CommAgent> listener = std::make_unique<SocketCommAgent>(port, address);
  if (tls) {
    auto secured = std::make_unique<TlsCommAgent>(std::move(listener), std::move(tls));
    // Moving the unique_ptr below does not move the agent itself, so this pointer stays good while
    // the server owns the listener. Without TLS `*tlsAgent` is left untouched.
    if (tlsAgent != nullptr) *tlsAgent = secured.get();
    listener = std::move(secured);
  }
  // A server owns its handler outright, so each one gets its own small wrapper around the shared
  // handler.
  return std::make_unique<ConnectionServer>(
      std::move(listener), std::make_unique<SharedProtocolHandler>(handler),
      static_cast<uint8_t>(kConsoleControllerIndex), kConsoleBufferId, components.InstanceIds());
}

std::vector<std::unique_ptr<ConnectionServer>> BuildConsoleServers(
    const ConsoleServerSetup& setup, ServiceComponents& components, std::ostream& out) {
  // The temporary ConsoleServers is destroyed at the end of this statement. Its destructor stops
  // what it still holds, so the servers must have been moved out by then.
  return ConsoleServers(setup, components, out).TakeServers();
}

}  // namespace qv
