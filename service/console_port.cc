#include "service/console_port.h"

#include "console/cgi_names.h"
#include "console/email_page.h"
#include "console/snmp_page.h"
#include "net/socket_comm_agent.h"
#include "platform/host_name.h"
#include "platform/local_address.h"
#include "service/console_handler.h"
#include "service/console_print.h"

namespace qv {
namespace {

std::string HostNameOrEmpty() { return GetHostName().value_or(""); }

constexpr char kConsoleListenerName[] = "the console";

}  // namespace

std::unique_ptr<ConnectionServer> BuildConsoleServer(const ConsoleServerSetup& setup,
                                                     ServiceComponents& components,
                                                     std::ostream& out) {
  ConfigStore& store = components.Store();
  FileSystem& files = components.Files();
  auto pages = std::make_unique<CgiDispatcher>(store, setup.webRoot, setup.controllerCount,
                                               files, components.Web(), components.SendLock());
  pages->SetHeaderInfo(HostNameOrEmpty(), QV_VERSION);
  pages->SetControllerAnswering(setup.controllerAnswering);
  pages->SetTunnelPortApplier(setup.applyTunnelPort);
  auto snmp = std::make_shared<SnmpPage>(store, components.Traps(), HostNameOrEmpty);
  pages->SetPageBuilder(kCgiSnmp,
                        [snmp](const HttpRequest& request) { return snmp->BuildSnmpPage(request); });
  pages->SetPageBuilder(kCgiEmail, [page = std::make_shared<EmailPage>(components.Mail())](
                                       const HttpRequest& request) {
    return page->BuildEmailPage(request);
  });
  auto handler = std::make_unique<ConsoleHandler>(std::move(pages), files, components.Web(),
                                                  components.SendLock());
  handler->SetRootFolder(setup.webRoot);
  handler->SetIdleLimit(settings::GetConsoleIdleLimit(store));
  const uint32_t address = settings::GetListenAddress(store, settings::kRootPath,
                                                      kConsoleListenerName, IsInterfaceAddress);
  auto server = std::make_unique<ConnectionServer>(
      std::make_unique<SocketCommAgent>(setup.port, address), std::move(handler),
      static_cast<uint8_t>(kConsoleControllerIndex), kConsoleBufferId, components.InstanceIds());
  Print(out, "Configuration server runs on port %d\n", static_cast<int>(setup.port));
  return server;
}

}  // namespace qv
