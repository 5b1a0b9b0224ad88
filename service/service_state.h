#pragma once

#include <atomic>

namespace qv {

class ProxyServer;

// What the service host's threads share.
//
// Threading: `stopFlag` is written by the stopping thread (1) or by -test
// (0) and polled by the worker; `proxyServer` is written by the worker
// (after construction, and null before destruction) and read by the
// stopping thread, which uses it only before it sets `stopFlag`.
struct ServiceState {
  std::atomic<int> stopFlag{0};
  std::atomic<ProxyServer*> proxyServer{nullptr};
};

}  // namespace qv
