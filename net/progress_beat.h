#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace qv {

// When a long-lived thread (an accept loop, the event poll) last showed that
// it moves: each step it takes is a beat, and a wait for work from outside
// (a connection, the pause between polls) counts as moving for as long as it
// lasts. The service's watchdog asks whether every such thread has shown
// progress within its period; one stuck elsewhere (a hung transfer, a lock
// never freed) stops the service's pings.
//
// Threading: the thread it watches calls Beat and SetWaiting; any thread
// may ask ShownSince.
class ProgressBeat {
 public:
  explicit ProgressBeat(Clock& clock) : m_clock(clock) { Beat(); }

  void Beat() { m_last.store(m_clock.Now().time_since_epoch().count()); }
  // True while the thread waits for outside work; a beat also at each end.
  void SetWaiting(bool waiting) {
    Beat();
    m_waiting.store(waiting);
  }
  // Whether the thread waits for work now, or beat at `since` or later.
  bool ShownSince(Clock::TimePoint since) const {
    return m_waiting.load() || m_last.load() >= since.time_since_epoch().count();
  }

 private:
  Clock& m_clock;
  std::atomic<Clock::TimePoint::rep> m_last{0};
  std::atomic<bool> m_waiting{false};
};

}  // namespace qv
