#include "tunnel/stream_idle_watch.h"

namespace qv {

StreamIdleWatch::Transfer::Transfer(const StreamIdleWatch& watch, ClientSession& session,
                                    ClientSession::Flow flow, uint64_t bytes)
    : m_watch(watch), m_session(session) {
  m_session.BeginTransfer(m_watch.m_clock.Now(), flow, bytes);
}

StreamIdleWatch::Transfer::~Transfer() { m_session.EndTransfer(m_watch.m_clock.Now()); }

bool StreamIdleWatch::LimitPassed(const ClientSession& session) const {
  const ClientSession::IdleRecord idle = session.Idle();
  if (idle.activity != ClientSession::Activity::kStreaming || idle.transfers != 0) return false;
  // Quiet for exactly the limit already counts as passed.
  return m_clock.Now() - idle.since >= Limit();
}

}  // namespace qv
