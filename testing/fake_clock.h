#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

#include "platform/clock.h"

namespace qv {

// A clock whose time stands still until the test moves it. A timed wait ends
// only when its condition is signalled or when Advance carries the time past
// its end, so a test sees that the code under test progresses on signals
// alone, and can run out a long timeout without waiting for it.
//
// Threading: every member may be called from any thread. Lock order: the
// clock's own lock, then the waiter's lock (Advance wakes each waiter under
// its lock); a waiter never takes the clock's lock while it holds its own,
// which is why the time itself is an atomic. So Advance must not be called
// with a lock held that a waiter waits with.
class FakeClock final : public Clock {
 public:
  TimePoint Now() override;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
               std::chrono::milliseconds timeout, const std::function<bool()>& done) override;

  // Moves the time on and wakes every wait whose end it passes.
  void Advance(std::chrono::milliseconds step);

  // Waits that have blocked so far (a wait whose condition already held does
  // not count).
  std::size_t WaitsBegun();
  // Blocks until at least `count` waits have begun; false if that takes
  // longer than `limit` of real time (a test then fails instead of hanging).
  bool AwaitWaitsBegun(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* changed;
  };
  class Registration;

  std::mutex m_mutex;
  std::condition_variable m_waitBegun;
  std::atomic<TimePoint> m_now{TimePoint{}};  // written under m_mutex, read without it
  std::list<Waiter> m_waiters;                // guarded by m_mutex
  std::size_t m_waitsBegun = 0;               // guarded by m_mutex
};

}  // namespace qv
