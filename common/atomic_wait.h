#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

// Sleeping on a 32-bit atomic word until another thread changes it, as
// std::atomic::wait and notify_all do. Where the standard library's own
// waiting is weak (libstdc++ 12 under mingw-w64 has no native primitive and
// falls back to a pool of waiters that loses wake-ups), the platform's
// address wait (WaitOnAddress) stands in for it.
//
// Threading: any thread may wait or wake; a wait may return without a change
// (the caller reads the word again and decides).

// Sleeps while `word` holds `old`.
void WaitWhileEqual(const std::atomic<uint32_t>& word, uint32_t old) noexcept;
// Wakes every thread sleeping on `word`.
void WakeAllWaiting(std::atomic<uint32_t>& word) noexcept;

}  // namespace qv
