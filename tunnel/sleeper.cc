/*
 * Turns plain pause counts into durations and leaves each wait to the session, on this sleeper's
 * clock.
 */
#include "tunnel/sleeper.h"

#include <chrono>

namespace qv {

void Sleeper::PauseMs(const ClientSession& session, uint64_t seenSignals, int milliseconds) {
  session.WaitForSignalFor(m_clock, seenSignals, std::chrono::milliseconds(milliseconds));
}

void Sleeper::PauseUs(const ClientSession& session, uint64_t seenSignals, int microseconds) {
  session.WaitForSignalForUs(m_clock, seenSignals, std::chrono::microseconds(microseconds));
}

Sleeper& Sleeper::Real() {
  // Created once, on first use, even with concurrent callers.
  static Sleeper real;
  return real;
}

}  // namespace qv
