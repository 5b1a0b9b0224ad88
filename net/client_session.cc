/*
 * Keeps one connection's state, hand-over and idle record behind a single mutex. Changes to the
 * first two go through Signal, which moves the count the waits compare against; idle record
 * updates wake nobody. To ask a connection to leave, a caller takes a copy with Idle and passes it
 * to RequestLeave, which compares it with the present record. The handler learns of the request
 * when BeginRequest or MarkIdle returns false.
 */
#include "net/client_session.h"

namespace qv {

SessionState ClientSession::State() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_state;
}

void ClientSession::SetState(SessionState state) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_state = state;
  Signal();
}

bool ClientSession::ReleaseSide() {
  std::lock_guard<std::mutex> hold(m_mutex);
  // The test and the change share one lock, so when both sides finish together the first gets
  // false and the second true.
  m_state = m_state == SessionState::kRunning ? SessionState::kClosing : SessionState::kEnded;
  bool last = m_state == SessionState::kEnded;
  Signal();
  return last;
}

HandOver ClientSession::Handed() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_handOver;
}

void ClientSession::SetHandOver(HandOver handOver) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_handOver = handOver;
  Signal();
}

bool ClientSession::ExchangeHandOver(HandOver expected, HandOver desired) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // A mismatch returns without a signal, so a failed exchange wakes no waiter.
  if (m_handOver != expected) return false;
  m_handOver = desired;
  Signal();
  return true;
}

ClientSession::IdleRecord ClientSession::Idle() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_idle;
}

void ClientSession::MarkOpened(Clock::TimePoint now) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_idle.activity = Activity::kOpened;
  m_idle.since = now;
}

bool ClientSession::BeginRequest(Clock::TimePoint now) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_idle.activity = Activity::kRequest;
  m_idle.since = now;
  return !m_idle.leaving;
}

void ClientSession::BeginResponse() {
  std::lock_guard<std::mutex> hold(m_mutex);
  // `since` stays at the request's first bytes.
  m_idle.activity = Activity::kResponse;
}

bool ClientSession::MarkIdle(Clock::TimePoint now) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_idle.activity = Activity::kIdle;
  m_idle.since = now;
  return !m_idle.leaving;
}

void ClientSession::BeginTransfer(Clock::TimePoint now, Flow flow, uint64_t bytes) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_idle.activity = Activity::kStreaming;
  m_idle.since = now;
  const bool awaitsAnswer = flow == Flow::kFromBrowser;
  // Must run before awaitingAnswer is overwritten, as only the first unanswered piece sets the
  // time. Browser pieces of 10 bytes at time 1 and 20 bytes at time 4 give awaitingSince 1, since
  // 4, two pieces and 30 bytes; the next kToBrowser transfer resets both counts to 0.
  if (awaitsAnswer && !m_idle.awaitingAnswer) m_idle.awaitingSince = now;
  m_idle.awaitingAnswer = awaitsAnswer;
  if (awaitsAnswer) {
    ++m_idle.unansweredPieces;
    m_idle.unansweredBytes += bytes;
  }
  if (flow == Flow::kToBrowser) {
    m_idle.answered = true;
    m_idle.unansweredPieces = 0;
    m_idle.unansweredBytes = 0;
  }
  ++m_idle.transfers;
}

void ClientSession::EndTransfer(Clock::TimePoint now) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // The quiet time of a stream is thus measured from the end of a transfer, not its start.
  m_idle.since = now;
  if (m_idle.transfers > 0) --m_idle.transfers;
}

bool ClientSession::RequestLeave(const IdleRecord& seen) {
  std::lock_guard<std::mutex> hold(m_mutex);
  switch (m_idle.activity) {
    case Activity::kStreaming:
      // A changed `since` means bytes moved after the look. The refusal leaves `leaving`
      // untouched, so the stream carries on as if never asked.
      if (m_idle.transfers != 0 || m_idle.since != seen.since) return false;
      m_idle.leaving = true;
      return true;
    case Activity::kOpened:
    case Activity::kIdle:
      m_idle.leaving = true;
      return true;
    case Activity::kRequest:
      // A request that was already arriving at the look was chosen for
      // stalling; one that began after it is answered first.
      m_idle.leaving = true;
      // If the look saw a request begun at 5 and that is still the current one, it may be cut. If
      // it saw an idle connection and a request began at 5 afterwards, the result is false, and
      // the next MarkIdle ends the connection.
      return seen.activity == Activity::kRequest && seen.since == m_idle.since;
    case Activity::kResponse:
    case Activity::kUnreported:
      m_idle.leaving = true;
      return false;
  }
  return false;
}

uint64_t ClientSession::Signals() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_signals;
}

void ClientSession::WaitForSignal(uint64_t seenSignals) const {
  std::unique_lock<std::mutex> hold(m_mutex);
  // The count is compared, not the state, so a change made before this call ends the wait at once
  // and a spurious wake-up does not.
  m_changed.wait(hold, [&] { return m_signals != seenSignals; });
}

bool ClientSession::WaitForSignalFor(Clock& clock, uint64_t seenSignals,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(m_mutex);
  return clock.WaitFor(hold, m_changed, timeout, [&] { return m_signals != seenSignals; });
}

bool ClientSession::WaitForSignalForUs(Clock& clock, uint64_t seenSignals,
                                       std::chrono::microseconds timeout) const {
  std::unique_lock<std::mutex> hold(m_mutex);
  return clock.WaitForUs(hold, m_changed, timeout, [&] { return m_signals != seenSignals; });
}

// Notifies under the lock: a woken side may end and have the session freed
// at once, so nothing may touch the session after the lock is released.
void ClientSession::Signal() {
  // The count moves before the notification, so a woken waiter finds its condition true.
  ++m_signals;
  m_changed.notify_all();
}

}  // namespace qv
