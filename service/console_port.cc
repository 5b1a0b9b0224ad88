#include "service/console_port.h"

#include "net/socket_comm_agent.h"
#include "service/console_handler.h"
#include "service/console_print.h"
#include "web/http_response.h"

namespace qv {

uint16_t GetConfigPort(ConfigStore& store) {
  uint16_t port = 0;
  if (store.GetShort("/root", "configport", &port)) return port;
  return kDefaultConfigPort;
}

std::chrono::milliseconds GetConsoleIdleLimit(ConfigStore& store) {
  uint16_t seconds = 0;
  // Zero would end every connection before its first request could arrive.
  if (!store.GetShort("/root", "idletimeout", &seconds) || seconds == 0) {
    return kDefaultConsoleIdleLimit;
  }
  return std::chrono::seconds(seconds);
}

std::unique_ptr<ConnectionServer> BuildConsoleServer(const ConsoleServerSetup& setup,
                                                     std::ostream& out) {
  ConfigStore& store = setup.store != nullptr ? *setup.store : ProcessConfigStore();
  const std::string webRoot = setup.programFolder + "webguiroot/";
  auto pages = std::make_unique<CgiDispatcher>(&store, webRoot, DefaultFileSystem());
  if (setup.controllerCount) pages->SetControllerCount(setup.controllerCount);
  auto handler = std::make_unique<ConsoleHandler>(std::move(pages));
  handler->SetRootFolder(webRoot);
  handler->SetIdleLimit(GetConsoleIdleLimit(store));
  SetErrorPageFolder(setup.programFolder);
  auto server = std::make_unique<ConnectionServer>(
      std::make_unique<SocketCommAgent>(setup.port, true), std::move(handler),
      static_cast<uint8_t>(kConsoleControllerIndex), kConsoleBufferId);
  Print(out, "Configuration server runs on port %d\n", static_cast<int>(setup.port));
  return server;
}

}  // namespace qv
