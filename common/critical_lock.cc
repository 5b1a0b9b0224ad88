#include "common/critical_lock.h"

#include <chrono>

#include "common/atomic_wait.h"

namespace qv {
namespace {

// How long the next in line spin while one holder keeps the lock, and how
// far back in line a thread still spins.
constexpr std::chrono::microseconds kSpinPerHolder{100};
constexpr uint32_t kSpinningPlaces = 2;
// The holder and the two that spin each need a processor, and the threads
// that feed the holder (a browser's requests) one more.
constexpr unsigned kFewestProcessorsToSpin = 4;

void Pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

CriticalLock::CriticalLock(LockWaiting waiting, unsigned processors) noexcept
    : m_waiting(processors >= kFewestProcessorsToSpin ? waiting : LockWaiting::kBlock) {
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
  if (m_waiting == LockWaiting::kBlock) {
    m_mutex.lock();
  } else {
    EnterInTurn();
  }
  return true;
}

void CriticalLock::Leave() noexcept {
  if (!IsInitialised()) return;
  if (m_waiting == LockWaiting::kBlock) {
    m_mutex.unlock();
  } else {
    LeaveInTurn();
  }
}

void CriticalLock::EnterInTurn() noexcept {
  const std::thread::id self = std::this_thread::get_id();
  if (m_owner.load(std::memory_order_relaxed) == self) {
    ++m_depth;
    return;
  }
  WaitForTurn(m_nextTicket.fetch_add(1, std::memory_order_relaxed));
  m_owner.store(self, std::memory_order_relaxed);
  m_depth = 1;
}

void CriticalLock::LeaveInTurn() noexcept {
  if (--m_depth > 0) return;
  m_owner.store(std::thread::id(), std::memory_order_relaxed);
  m_nowServing.fetch_add(1, std::memory_order_release);
  WakeAllWaiting(m_nowServing);
}

// Every change of m_nowServing is a new holder: the spin time starts again,
// and a sleeper wakes to see whether it is near enough to spin.
void CriticalLock::WaitForTurn(uint32_t ticket) noexcept {
  uint32_t serving = m_nowServing.load(std::memory_order_acquire);
  auto spinUntil = std::chrono::steady_clock::now() + kSpinPerHolder;
  while (serving != ticket) {
    if (ticket - serving <= kSpinningPlaces && std::chrono::steady_clock::now() < spinUntil) {
      for (int i = 0; i < 16; ++i) Pause();
    } else {
      WaitWhileEqual(m_nowServing, serving);
    }
    const uint32_t now = m_nowServing.load(std::memory_order_acquire);
    if (now != serving) {
      serving = now;
      spinUntil = std::chrono::steady_clock::now() + kSpinPerHolder;
    }
  }
}

CriticalLock::Holder::Holder(CriticalLock& lock) noexcept
    : m_lock(lock), m_entered(lock.Enter()) {}

CriticalLock::Holder::~Holder() {
  if (m_entered) m_lock.Leave();
}

}  // namespace qv
