/*
 * Wakes threads waiting on a mutex-guarded flag; the predicate keeps a spurious wakeup from ending
 * a wait early.
 */
#include "service/stop_event.h"

namespace qv {

void StopEvent::Signal() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_signalled = true;
  }
  m_changed.notify_all();
}

bool StopEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(m_mutex);
  return m_changed.wait_for(hold, timeout, [this] { return m_signalled; });
}

}  // namespace qv
