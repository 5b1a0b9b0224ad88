#include "testing/fake_clock.h"

namespace qv {

// Enlists a waiter with the clock for the length of one wait. Both steps run
// with the waiter's lock released, so the clock's lock is never taken under
// it; the waiter's own condition is looked at again after each step.
class FakeClock::Registration {
 public:
  Registration(FakeClock& clock, std::unique_lock<std::mutex>& lock,
               std::condition_variable& changed)
      : m_clock(clock), m_lock(lock) {
    m_lock.unlock();
    {
      std::lock_guard<std::mutex> hold(m_clock.m_mutex);
      m_entry = m_clock.m_waiters.insert(m_clock.m_waiters.end(),
                                         Waiter{m_lock.mutex(), &changed});
      ++m_clock.m_waitsBegun;
    }
    m_clock.m_waitBegun.notify_all();
    m_lock.lock();
  }
  ~Registration() {
    m_lock.unlock();
    {
      std::lock_guard<std::mutex> hold(m_clock.m_mutex);
      m_clock.m_waiters.erase(m_entry);
    }
    m_lock.lock();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  FakeClock& m_clock;
  std::unique_lock<std::mutex>& m_lock;
  std::list<Waiter>::iterator m_entry;
};

Clock::TimePoint FakeClock::Now() { return m_now.load(); }

bool FakeClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                        std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  if (done()) return true;
  TimePoint end = Now() + timeout;
  {
    Registration registration(*this, lock, changed);
    // Advance cannot slip in between this look at the time and the wait:
    // it stores the time before it takes the waiter's lock to wake it.
    while (!done() && Now() < end) changed.wait(lock);
  }
  return done();
}

void FakeClock::Advance(std::chrono::milliseconds step) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_now.store(m_now.load() + step);
  for (Waiter& waiter : m_waiters) {
    std::lock_guard<std::mutex> waiting(*waiter.mutex);
    waiter.changed->notify_all();
  }
}

std::size_t FakeClock::WaitsBegun() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_waitsBegun;
}

bool FakeClock::AwaitWaitsBegun(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(m_mutex);
  return m_waitBegun.wait_for(hold, limit, [&] { return m_waitsBegun >= count; });
}

}  // namespace qv
