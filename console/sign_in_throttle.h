#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace qv {

// Slows down guessing of the console's passwords, per client address: once
// an address has failed kFailuresBeforeWait times within kFailureWindow, it
// must wait kFirstWait before its next attempt is even checked; each
// failure after a wait doubles the wait, up to kLongestWait. A success
// forgets the address; a whole window without a failure after its wait
// has ended starts it again from the first wait.
//
// The table keeps at most kMaxAddresses addresses: a new one pushes out the
// address whose last failure is oldest, so a flood from many addresses
// costs bounded memory (the addresses of a flood that large are forgotten
// sooner, never the other way round: a wait in force is kept while any
// address without one can give way).
//
// Threading: any thread; one lock of its own, held only for table updates.
class SignInThrottle {
 public:
  static constexpr int kFailuresBeforeWait = 5;
  static constexpr std::chrono::minutes kFailureWindow{10};
  static constexpr std::chrono::minutes kFirstWait{1};
  static constexpr std::chrono::minutes kLongestWait{60};
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit SignInThrottle(Clock& clock = Clock::Real());

  // How long `address` must still wait before an attempt is checked; zero
  // when it may try now.
  std::chrono::seconds WaitLeft(const std::string& address);
  // Counts a failed attempt; returns the wait it now has to keep (zero while
  // it has failed fewer times than kFailuresBeforeWait within the window).
  std::chrono::seconds RecordFailure(const std::string& address);
  void RecordSuccess(const std::string& address);

 private:
  struct Entry {
    // Within the window, oldest first, while the address has not had to wait.
    std::deque<Clock::TimePoint> failures;
    Clock::TimePoint lastFailure{};
    Clock::TimePoint waitUntil{};
    std::chrono::seconds lastWait{0};  // zero: not waited since it was forgotten
  };

  void Forget(Entry& entry, Clock::TimePoint now);
  void MakeRoom(Clock::TimePoint now);

  Clock& m_clock;
  std::mutex m_mutex;
  std::map<std::string, Entry> m_entries;  // guarded by m_mutex
};

}  // namespace qv
