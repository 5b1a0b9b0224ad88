#include "service/worker_routine.h"

#include <chrono>
#include <thread>

#include "platform/debug_output.h"
#include "platform/network_startup.h"
#include "service/console_print.h"
#include "service/watchdog_pinger.h"

namespace qv {

int WorkerRoutine(ServiceState& state, const WorkerSetup& setup) {
  int error = setup.startNetworking ? setup.startNetworking() : StartNetworking();
  if (error != 0) {
    ShowErrorBox("Can not start windows socket dll!", "Error");
    Print(*setup.out, "Failed to start socket\n");
    return -1;
  }
  std::unique_ptr<ProxyServer> proxy =
      setup.makeProxyServer ? setup.makeProxyServer() : std::make_unique<ProxyServer>();
  state.proxyServer.store(proxy.get());
  WatchdogPinger watchdog(setup.notifier);
  // While Init waits for a listen address nothing else runs yet: the
  // worker's own moves are all the progress there is.
  proxy->Init([&watchdog] { watchdog.Step([](Clock::TimePoint) { return true; }); });
  proxy->Start();  // a count out of range still leaves the console running
  auto feedWatchdog = [&watchdog, &proxy] {
    watchdog.Step([&proxy](Clock::TimePoint since) { return proxy->ShowsProgressSince(since); });
  };
  while (state.stopFlag.load() == 0) {
    feedWatchdog();
    proxy->RescanWhenDue(Clock::Real().Now(), feedWatchdog);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  state.proxyServer.store(nullptr);
  proxy.reset();
  if (setup.stopNetworking) {
    setup.stopNetworking();
  } else {
    StopNetworking();
  }
  return 0;
}

}  // namespace qv
