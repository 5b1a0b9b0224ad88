#include "service/stop_event.h"

namespace qv {

void StopEvent::Signal() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = true;
  }
  changed_.notify_all();
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, timeout, [this] { return signalled_; });
}

}  // namespace qv
