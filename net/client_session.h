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
// A handler also reports the connection's activity (requests and answers,
// or the bytes a relayed stream moves), so that a full server can ask a
// quiet connection to leave; a response is never cut: a connection that has
// begun one by the time it is asked leaves when it next becomes idle.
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

  // What the server sees of a connection's activity, for choosing which one
  // leaves when every slot is taken (see EvictionPolicy). A request reader
  // moves it kOpened -> kRequest -> kResponse -> kIdle -> kRequest ...; a
  // relayed stream reports each transfer of bytes either way.
  enum class Activity {
    kUnreported,  // the handler reports nothing (never asked to leave)
    kOpened,      // connected, no request byte yet; since: the start
    kRequest,     // a request is arriving; since: its first bytes
    kResponse,    // a complete request is being answered; never cut
    kIdle,        // between requests; since: the last answer
    kStreaming,   // a relayed stream; since: its last byte either way
  };
  struct IdleRecord {
    Activity activity = Activity::kUnreported;
    Clock::TimePoint since{};
    int transfers = 0;     // kStreaming: sides moving bytes right now
    bool awaitingAnswer = false;  // kStreaming: the last bytes went to the far end
    bool leaving = false;  // asked to leave
    // kStreaming, while awaitingAnswer: when the first of the browser's
    // bytes still unanswered went out (later bytes of the browser's do not
    // move it; the far end's bytes end the wait).
    Clock::TimePoint awaitingSince{};
    // kStreaming: the far end's bytes have reached the browser, so the
    // stream moves bytes both ways.
    bool answered = false;
    // kStreaming: the pieces and bytes the browser has written since the
    // far end last answered (a client trickling bytes writes many small ones).
    int unansweredPieces = 0;
    uint64_t unansweredBytes = 0;
  };
  IdleRecord Idle() const;
  // A request reader's connection is open from `now` on, before its first
  // request.
  void MarkOpened(Clock::TimePoint now);
  // The first bytes of a request have arrived at `now`; false when the
  // connection was asked to leave while waiting for it (its answer is then
  // never begun).
  bool BeginRequest(Clock::TimePoint now);
  // The request is complete and its answer begins.
  void BeginResponse();
  // The handler has answered a request and waits for the next from `now`
  // on; false when the connection has been asked to leave (the handler then
  // ends it).
  bool MarkIdle(Clock::TimePoint now);
  // Which way a relayed stream's bytes move: the stream's opening message,
  // the browser's bytes for the far end to answer, or the far end's bytes
  // to the browser (which end the wait for an answer).
  enum class Flow { kConnect, kFromBrowser, kToBrowser };
  // A relayed stream begins or ends moving bytes at `now`; `bytes`: how
  // many (counted for the browser's).
  void BeginTransfer(Clock::TimePoint now, Flow flow, uint64_t bytes = 0);
  void EndTransfer(Clock::TimePoint now);
  // Asks the connection to leave, `seen` being the record the choice was
  // made on. True when it may be shut down now; false when it is answering
  // a request (it leaves at its next MarkIdle, also when its request began
  // after the look), or when it is a stream that has moved bytes since the
  // look (then it is not asked at all: the server looks again later).
  bool RequestLeave(const IdleRecord& seen);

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
