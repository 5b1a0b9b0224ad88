#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "console/config_store.h"
#include "net/connection_server.h"

namespace qv {

class ControllerChannel;
class InstanceIdAllocator;
class ServiceMetrics;
class Sleeper;
class TunnelHandler;

// The controllers' tunnel ports in the main settings file (see the settings
// layout): below "/root/controller<N>", `httpport` (default 7412 + 10 N) is
// the TCP port of controller N's web-interface tunnel and `cliport` (default
// 7414 + 10 N) is only kept. Missing ports are written back with their
// defaults. `listenaddress` there names the one address of this host the
// tunnel listens on; it is not written back, and without a usable one the
// tunnel listens on every interface. `idletimeout` there (seconds, default
// 15 minutes, not written back) is the tunnel's idle limit.
//
// Threading: the worker thread during ProxyServer::Init; the store locks
// itself.
class TunnelPorts {
 public:
  static constexpr int kTunnelBufferId = 2;

  // The tunnels relay through `channel`, take their connections' IDs from
  // `instanceIds`, pause with `sleeper` and count what they relay in
  // `metrics` (may be null); none is owned, all must outlive the servers
  // built.
  TunnelPorts(ConfigStore& store, ControllerChannel& channel, InstanceIdAllocator& instanceIds,
              Sleeper& sleeper, ServiceMetrics* metrics = nullptr)
      : m_store(store),
        m_channel(channel),
        m_instanceIds(instanceIds),
        m_sleeper(sleeper),
        m_metrics(metrics) {}

  // Reads (and defaults) both ports of controller `controllerIndex`.
  // Always true.
  bool GetControllerPorts(uint32_t controllerIndex, uint16_t* httpPort, uint16_t* cliPort);

  // The tunnel server of controller `controllerIndex` on its HTTP port (on
  // its listen address, a TunnelHandler, buffer ID 2), or null when the port
  // is 0 or 65535 (its listen address is then not read). Prints "Controller%d WEB GUI runs on port %d\n" on `out` either way.
  std::unique_ptr<ConnectionServer> BuildServer(uint32_t controllerIndex, std::ostream& out);
  // The tunnel server of controller `controllerIndex` on `httpPort` (as
  // BuildServer, without reading the port or printing), or null when the
  // port is 0 or 65535.
  std::unique_ptr<ConnectionServer> MakeServer(uint32_t controllerIndex, uint16_t httpPort);
  // As MakeServer, on `address` (host byte order); `*handler` (unless null)
  // then points at the server's tunnel handler, which lives as long as it.
  std::unique_ptr<ConnectionServer> MakeServerOn(uint32_t controllerIndex, uint16_t httpPort,
                                                 uint32_t address, TunnelHandler** handler);
  // Controller `controllerIndex`'s listen address (see GetListenAddress in
  // the settings layout).
  uint32_t ReadListenAddress(uint32_t controllerIndex);

 private:
  uint16_t ReadPort(const char* path, const char* name, int defaultPort);

  ConfigStore& m_store;
  ControllerChannel& m_channel;
  InstanceIdAllocator& m_instanceIds;
  Sleeper& m_sleeper;
  ServiceMetrics* m_metrics;
};

}  // namespace qv
