#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv {

// Looks at `condition` every 2 ms until it holds (true) or `limit` has
// passed (false): for tests that wait on other threads or processes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qv
