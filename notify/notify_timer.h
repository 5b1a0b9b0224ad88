#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qv {

// The notify thread's clock and pauses. A wait ends early, for good, once
// Cancel is called, so that stopping never has to sit out a pause; tests put
// a fake in its place to run cycles and stuck controllers without waiting.
//
// Threading: NowMs and WaitMs on the notify thread; Cancel and Rearm from
// any thread.
class NotifyTimer {
 public:
  virtual ~NotifyTimer() = default;
  // Monotonic milliseconds.
  virtual int64_t NowMs() = 0;
  // Waits `milliseconds`; false when cancelled (now or before the call).
  virtual bool WaitMs(int64_t milliseconds) = 0;
  // Ends the current wait and makes every later one return false at once.
  virtual void Cancel() = 0;
  // Lets waits wait again.
  virtual void Rearm() = 0;
};

// Waits on a condition variable against the steady clock.
class SteadyNotifyTimer : public NotifyTimer {
 public:
  int64_t NowMs() override;
  bool WaitMs(int64_t milliseconds) override;
  void Cancel() override;
  void Rearm() override;

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_isCancelled = false;  // guarded by m_mutex
};

}  // namespace qv
