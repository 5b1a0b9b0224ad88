#pragma once

#include <functional>
#include <iostream>
#include <memory>

#include "platform/status_notifier.h"
#include "service/proxy_server.h"
#include "service/service_state.h"

namespace qv {

// What the worker routine builds and calls; replaceable in tests.
struct WorkerSetup {
  std::function<std::unique_ptr<ProxyServer>()> makeProxyServer;  // default: ProxyServer()
  std::function<int()> startNetworking;                           // default: StartNetworking
  std::function<int()> stopNetworking;                            // default: StopNetworking
  std::ostream* out = &std::cout;
  // The service manager, fed the watchdog's pings (null: none).
  StatusNotifier* notifier = nullptr;
};

// The worker: prepares networking, builds the ProxyServer (published in
// `state.proxyServer`), runs Init and Start, sleeps in 100 ms steps until
// `state.stopFlag` is set, feeding the manager's watchdog at each step while
// the server's threads show progress, then destroys the server. 0, or -1 when
// networking could not be prepared.
int WorkerRoutine(ServiceState& state, const WorkerSetup& setup = {});

}  // namespace qv
