/*
 * Pauses on a condition variable whose cancel flag stays set until Rearm, so a Cancel that comes
 * before a wait still ends it.
 */
#include "notify/notify_timer.h"

#include <chrono>

namespace qv {

int64_t SteadyNotifyTimer::NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SteadyNotifyTimer::WaitMs(int64_t milliseconds) {
  std::unique_lock<std::mutex> hold(m_mutex);
  m_wake.wait_for(hold, std::chrono::milliseconds(milliseconds),
                  [this] { return m_isCancelled; });
  return !m_isCancelled;
}

void SteadyNotifyTimer::Cancel() {
  {
    // Under the mutex, the change cannot slip between a waiter's test and its sleep.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_isCancelled = true;
  }
  m_wake.notify_all();
}

void SteadyNotifyTimer::Rearm() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_isCancelled = false;
}

}  // namespace qv
