#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qv {

// The time seam: the present moment and bounded waits on a condition
// variable. Code that waits with a timeout takes a Clock so that a test can
// put a fake clock in its place and decide when time passes; a wait still
// ends at once when its condition is signalled, whatever the clock says.
//
// Threading: implementations allow concurrent calls from any thread.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Waits on `changed` until `done()` holds or `timeout` has passed on this
  // clock. `lock` holds the mutex that guards what `done` reads, on entry and
  // on return (it is released while waiting). Returns done().
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                       std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;

  // As WaitFor, for waits shorter than a millisecond. A clock without finer
  // waits rounds the timeout up to whole milliseconds.
  virtual bool WaitForUs(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                         std::chrono::microseconds timeout, const std::function<bool()>& done) {
    return WaitFor(lock, changed, std::chrono::ceil<std::chrono::milliseconds>(timeout), done);
  }

  // The process-wide monotonic clock of the system.
  static Clock& Real();
};

}  // namespace qv
