#include "common/critical_lock.h"

namespace qv {

CriticalLock::CriticalLock() noexcept {
  initialised_.store(true, std::memory_order_release);
}

CriticalLock::~CriticalLock() {
  initialised_.store(false, std::memory_order_release);
}

bool CriticalLock::IsInitialised() const noexcept {
  return initialised_.load(std::memory_order_acquire);
}

bool CriticalLock::Enter() noexcept {
  if (!IsInitialised()) return false;
  mutex_.lock();
  return true;
}

void CriticalLock::Leave() noexcept {
  if (IsInitialised()) mutex_.unlock();
}

CriticalLock::Holder::Holder(CriticalLock& lock) noexcept
    : lock_(lock), entered_(lock.Enter()) {}

CriticalLock::Holder::~Holder() {
  if (entered_) lock_.Leave();
}

}  // namespace qv
