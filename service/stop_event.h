#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

// A manual-reset event: once signalled it stays signalled.
//
// Threading: any thread may signal or wait.
class StopEvent {
 public:
  void Signal();
  // True when the event is (or becomes) signalled within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_signalled = false;  // guarded by m_mutex
};

}  // namespace qv
