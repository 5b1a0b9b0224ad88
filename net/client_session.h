#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "net/hand_over.h"
#include "net/session_state.h"
#include "platform/clock.h"

namespace qv {

// The record a connection's two threads and its server share, and the
// signal they wait on. Every change of the state or of the hand-over counts
// as one signal and wakes every waiter, so a side waits until the other side
// (or the server) has done something instead of looking again after a sleep.
//
// To wait without missing a change, read Signals() first, then look at the
// state and the hand-over, then wait with that count: a change made after
// the count was read ends the wait at once.
//
// A handler that serves requests one after another also reports when the
// connection is idle between requests, so that a full server can ask the
// connection idle longest to leave; a response is never cut: a connection
// that has become busy by the time it is asked leaves when it next becomes
// idle.
//
// Threading: the state, the hand-over, the idle record and the signal count
// are guarded by
// the session's own lock, which is always taken last (the server takes it
// under its table lock; nothing is called while it is held). instanceId,
// bufferId and controllerIndex are set before the threads start and
// read-only afterwards.
class ClientSession {
 public:
  uint8_t instanceId = 0;
  int bufferId = 0;
  int controllerIndex = 0;

  SessionState State() const;
  void SetState(SessionState state);
  // Marks one side of a registered connection finished: kRunning becomes
  // kClosing, kClosing becomes kEnded. True when this was the last side.
  bool ReleaseSide();

  HandOver Handed() const;
  void SetHandOver(HandOver handOver);
  // Replaces `expected` by `desired`; false (and no change) when the
  // hand-over is something else.
  bool ExchangeHandOver(HandOver expected, HandOver desired);

  // What the server sees of a connection's idle time between requests.
  struct IdleRecord {
    bool tracked = false;  // idle time reported (after a first answered request)
    bool idle = false;     // between requests now
    Clock::TimePoint since{};  // when the current (or last) idle time began
    bool leaving = false;  // asked to leave
  };
  IdleRecord Idle() const;
  // The handler has answered a request and waits for the next from `now`
  // on; false when the connection has been asked to leave (the handler then
  // ends it).
  bool MarkIdle(Clock::TimePoint now);
  // The first bytes of a request have arrived; false when the connection
  // was asked to leave while idle (its answer is then never begun).
  bool BeginRequest();
  // Asks the connection to leave; true when it is idle now (the server then
  // shuts it down), false when it will leave at its next MarkIdle.
  bool RequestLeave();

  // Changes so far; the ticket for the waits below.
  uint64_t Signals() const;
  // Blocks until there has been a change after `seenSignals`.
  void WaitForSignal(uint64_t seenSignals) const;
  // As WaitForSignal, but for at most `timeout` of `clock`; true when
  // signalled.
  bool WaitForSignalFor(Clock& clock, uint64_t seenSignals,
                        std::chrono::milliseconds timeout) const;
  // The same for waits shorter than a millisecond.
  bool WaitForSignalForUs(Clock& clock, uint64_t seenSignals,
                          std::chrono::microseconds timeout) const;

 private:
  void Signal();  // with m_mutex held

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  SessionState m_state = SessionState::kEnded;  // guarded by m_mutex
  HandOver m_handOver = HandOver::kNothing;     // guarded by m_mutex
  IdleRecord m_idle;                            // guarded by m_mutex
  uint64_t m_signals = 0;                       // guarded by m_mutex
};

}  // namespace qv
