// Waiting on an atomic word with the system's address wait: libstdc++'s
// std::atomic::wait under mingw-w64 loses wake-ups.

#include <windows.h>

#include "common/atomic_wait.h"

namespace qv {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the word is waited on by its address");

void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t old) noexcept {
  // Returns when woken, when the word differs, or spuriously: the caller
  // reads the word again either way.
  ::WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &old, sizeof(old), INFINITE);
}

void WakeAllWaiting(std::atomic<uint32_t>& word) noexcept { ::WakeByAddressAll(&word); }

}  // namespace qv
