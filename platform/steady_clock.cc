/*
 * Forwards the time and both timed waits to the standard library. The waits return the predicate's
 * value, so false means time ran out with the condition still unmet.
 */
#include "platform/steady_clock.h"

namespace qv {

Clock::TimePoint SteadyClock::Now() { return std::chrono::steady_clock::now(); }

bool SteadyClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                          std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  return changed.wait_for(lock, timeout, done);
}

bool SteadyClock::WaitForUs(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                            std::chrono::microseconds timeout,
                            const std::function<bool()>& done) {
  return changed.wait_for(lock, timeout, done);
}

// Built on the first call, once even if several threads arrive together.
Clock& Clock::Real() {
  static SteadyClock real;
  return real;
}

}  // namespace qv
