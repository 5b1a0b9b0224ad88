#pragma once

#include <cstdint>

#include "net/client_session.h"
#include "platform/clock.h"

namespace qv {

// How the tunnel handler pauses between polls: a wait of bounded length on
// the clock that the session's signal ends early, so the send side follows
// the receive side at once instead of after the rest of a pause. The default
// waits on the real clock; tests give it a fake clock, or put a recorder in
// its place to see the exact pace without waiting.
//
// Threading: one sleeper serves every connection of a handler, so an
// implementation must allow concurrent calls.
class Sleeper {
 public:
  explicit Sleeper(Clock& clock = Clock::Real()) : m_clock(clock) {}
  virtual ~Sleeper() = default;

  // Pauses up to `milliseconds`; returns early once the session has
  // signalled a change after `seenSignals` (read before the caller last
  // looked at the session).
  virtual void PauseMs(const ClientSession& session, uint64_t seenSignals, int milliseconds);
  // The same for the short looks right after activity, in microseconds.
  virtual void PauseUs(const ClientSession& session, uint64_t seenSignals, int microseconds);

  // The clock the pauses run on.
  Clock& PauseClock() const { return m_clock; }

  // The process-wide sleeper on the real clock.
  static Sleeper& Real();

 private:
  Clock& m_clock;  // shared, any thread
};

}  // namespace qv
