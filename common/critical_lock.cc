/*
 * Pairs a recursive mutex with an atomic flag that Enter and Leave check first, and Holder ties
 * the two calls to a scope.
 */
#include "common/critical_lock.h"

namespace qv {

CriticalLock::CriticalLock() noexcept {
  m_initialised.store(true, std::memory_order_release);
}

CriticalLock::~CriticalLock() {
  m_initialised.store(false, std::memory_order_release);
}

bool CriticalLock::IsInitialised() const noexcept {
  return m_initialised.load(std::memory_order_acquire);
}

bool CriticalLock::Enter() noexcept {
  if (!IsInitialised()) return false;
  m_mutex.lock();
  return true;
}

// The calling thread must own the mutex; Holder ensures that by calling this only when its Enter
// succeeded.
void CriticalLock::Leave() noexcept {
  if (IsInitialised()) m_mutex.unlock();
}

CriticalLock::Holder::Holder(CriticalLock& lock) noexcept
    : m_lock(lock), m_entered(lock.Enter()) {}

CriticalLock::Holder::~Holder() {
  if (m_entered) m_lock.Leave();
}

}  // namespace qv
