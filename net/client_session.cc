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
  if (m_handOver != expected) return false;
  m_handOver = desired;
  Signal();
  return true;
}

ClientSession::IdleRecord ClientSession::Idle() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_idle;
}

bool ClientSession::MarkIdle(Clock::TimePoint now) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_idle.tracked = true;
  m_idle.idle = true;
  m_idle.since = now;
  return !m_idle.leaving;
}

bool ClientSession::BeginRequest() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_idle.idle = false;
  return !m_idle.leaving;
}

bool ClientSession::RequestLeave() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_idle.leaving = true;
  return m_idle.idle;
}

uint64_t ClientSession::Signals() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_signals;
}

void ClientSession::WaitForSignal(uint64_t seenSignals) const {
  std::unique_lock<std::mutex> hold(m_mutex);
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
  ++m_signals;
  m_changed.notify_all();
}

}  // namespace qv
