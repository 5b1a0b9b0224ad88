#include "service/tunnel_ports.h"

#include <string>

#include "console/settings_layout.h"
#include "net/socket_comm_agent.h"
#include "platform/local_address.h"
#include "service/console_print.h"
#include "tunnel/tunnel_handler.h"

namespace qv {
namespace {

// Both ends of the range, 0 and 65535, count as unusable.
bool PortIsUsable(uint16_t port) { return port != 0 && port != 0xFFFF; }

std::string TunnelListenerName(uint32_t controllerIndex) {
  return "the tunnel of controller " + std::to_string(controllerIndex);
}

}  // namespace

uint16_t TunnelPorts::ReadPort(const char* path, const char* name, int defaultPort) {
  uint16_t port = 0;
  // When the read fails, the default is also written to the store; it is returned whatever becomes
  // of that write.
  if (m_store.GetShort(path, name, &port)) return port;
  m_store.SetShort(path, name, static_cast<uint16_t>(defaultPort));
  return static_cast<uint16_t>(defaultPort);
}

uint32_t TunnelPorts::ReadListenAddress(uint32_t controllerIndex) {
  return settings::GetListenAddress(m_store, settings::ControllerPath(controllerIndex),
                                    TunnelListenerName(controllerIndex), IsInterfaceAddress);
}

bool TunnelPorts::GetControllerPorts(uint32_t controllerIndex, uint16_t* httpPort,
                                     uint16_t* cliPort) {
  const std::string path = settings::ControllerPath(controllerIndex);
  *httpPort =
      ReadPort(path.c_str(), settings::kHttpPort, settings::DefaultHttpPort(controllerIndex));
  *cliPort = ReadPort(path.c_str(), settings::kCliPort, settings::DefaultCliPort(controllerIndex));
  return true;
}

std::unique_ptr<ConnectionServer> TunnelPorts::MakeServer(uint32_t controllerIndex,
                                                          uint16_t httpPort) {
  if (!PortIsUsable(httpPort)) return nullptr;
  return MakeServerOn(controllerIndex, httpPort, ReadListenAddress(controllerIndex), nullptr);
}

std::unique_ptr<ConnectionServer> TunnelPorts::MakeServerOn(uint32_t controllerIndex,
                                                            uint16_t httpPort, uint32_t address,
                                                            TunnelHandler** built) {
  if (!PortIsUsable(httpPort)) return nullptr;
  auto handler = std::make_unique<TunnelHandler>(m_channel, m_sleeper);
  handler->SetIdleLimit(settings::GetTunnelIdleLimit(m_store, controllerIndex));
  handler->SetMetrics(m_metrics);
  if (built != nullptr) *built = handler.get();
  return std::make_unique<ConnectionServer>(
      std::make_unique<SocketCommAgent>(httpPort, address), std::move(handler),
      static_cast<uint8_t>(controllerIndex), kTunnelBufferId, m_instanceIds);
}

std::unique_ptr<ConnectionServer> TunnelPorts::BuildServer(uint32_t controllerIndex,
                                                           std::ostream& out) {
  uint16_t httpPort = 0;
  uint16_t cliPort = 0;
  GetControllerPorts(controllerIndex, &httpPort, &cliPort);
  std::unique_ptr<ConnectionServer> server = MakeServer(controllerIndex, httpPort);
  Print(out, "Controller%d WEB GUI runs on port %d\n", static_cast<int>(controllerIndex),
        static_cast<int>(httpPort));
  return server;
}

}  // namespace qv
