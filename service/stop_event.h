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
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;  // guarded by mutex_
};

}  // namespace qv
