#pragma once

#include "platform/clock.h"

namespace qv {

// The system's monotonic clock; waits are the condition variable's own
// timed waits.
//
// Threading: stateless, any thread.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
               std::chrono::milliseconds timeout, const std::function<bool()>& done) override;
  bool WaitForUs(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                 std::chrono::microseconds timeout, const std::function<bool()>& done) override;
};

}  // namespace qv
