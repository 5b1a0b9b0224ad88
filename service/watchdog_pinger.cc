/*
 * Limits pings by time first and by progress second; a step without progress leaves m_lastPing
 * alone, so the next step asks again.
 */
#include "service/watchdog_pinger.h"

namespace qv {

WatchdogPinger::WatchdogPinger(StatusNotifier* notifier, Clock& clock)
    : m_notifier(notifier), m_clock(clock) {
  if (m_notifier != nullptr) m_interval = m_notifier->WatchdogInterval();
}

void WatchdogPinger::Step(const ProgressCheck& progressSince) {
  // Covers a null notifier too, whose interval stays zero.
  if (m_interval.count() <= 0) return;
  const Clock::TimePoint now = m_clock.Now();
  if (m_pinged && now - m_lastPing < m_interval / 2) return;
  if (!progressSince(now - m_interval)) return;
  m_notifier->Notify("WATCHDOG=1");
  m_lastPing = now;
  m_pinged = true;
}

}  // namespace qv
