#pragma once

#include <chrono>
#include <functional>

#include "platform/clock.h"
#include "platform/status_notifier.h"

namespace qv {

// The service manager's watchdog, fed by the worker: at each step of the
// worker's loop, once half the manager's period has passed since the last
// ping, it sends WATCHDOG=1, but only when every watched thread (the accept
// loops, the event poll) has shown progress within the period. A process
// that is stopped or hung therefore stops pinging and gets restarted.
//
// Threading: the worker's thread only.
class WatchdogPinger {
 public:
  // Whether every watched thread showed progress at the given time or later.
  using ProgressCheck = std::function<bool(Clock::TimePoint since)>;

  // `notifier` (null: no manager) must outlive the pinger.
  explicit WatchdogPinger(StatusNotifier* notifier, Clock& clock = Clock::Real());

  void Step(const ProgressCheck& progressSince);

 private:
  StatusNotifier* m_notifier;
  Clock& m_clock;
  std::chrono::microseconds m_interval{};
  Clock::TimePoint m_lastPing{};
  bool m_pinged = false;
};

}  // namespace qv
