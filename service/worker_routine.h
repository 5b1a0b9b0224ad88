#pragma once

#include <functional>
#include <iostream>
#include <memory>

#include "service/proxy_server.h"
#include "service/service_state.h"

namespace qv {

// What the worker routine builds and calls; replaceable in tests.
struct WorkerSetup {
  std::function<std::unique_ptr<ProxyServer>()> makeProxyServer;  // default: ProxyServer()
  std::function<int()> startNetworking;                           // default: StartNetworking
  std::ostream* out = &std::cout;
};

// The worker: prepares networking, builds the ProxyServer (published in
// `state.proxyServer`), runs Init and Start, sleeps in 100 ms steps until
// `state.stopFlag` is set, then destroys the server. 0, or -1 when
// networking could not be prepared.
int WorkerRoutine(ServiceState& state, const WorkerSetup& setup = {});

}  // namespace qv
