// The standard library's waiting on an atomic word (a futex here).

#include "common/atomic_wait.h"

namespace qv {

void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t old) noexcept {
  word.wait(old, std::memory_order_acquire);
}

void WakeAllWaiting(std::atomic<uint32_t>& word) noexcept { word.notify_all(); }

}  // namespace qv
