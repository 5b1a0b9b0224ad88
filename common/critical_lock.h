#pragma once

#include <atomic>
#include <mutex>

namespace qv {

// A re-entrant process-local lock with an "initialised" flag.
//
// Construction sets the flag and destruction clears it; while the flag is
// clear, entering and leaving do nothing. That makes a lock in static storage
// safe to use by code that runs before its constructor or after its
// destructor (static initialisation and exit order): such callers simply run
// unlocked, as the single thread that exists at those times.
//
// Threading: any thread may enter; the holder may enter again.
class CriticalLock {
 public:
  CriticalLock() noexcept;
  ~CriticalLock();
  CriticalLock(const CriticalLock&) = delete;
  CriticalLock& operator=(const CriticalLock&) = delete;

  bool IsInitialised() const noexcept;

  // Scoped holder: enters on creation, leaves on destruction (also when an
  // exception unwinds through it). Leaves only what it actually entered.
  class Holder {
   public:
    explicit Holder(CriticalLock& lock) noexcept;
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

   private:
    CriticalLock& m_lock;
    bool m_entered;
  };

  // BasicLockable, so std::condition_variable_any and std::unique_lock can
  // wait on it. Prefer Holder for plain scoping.
  void lock() noexcept { Enter(); }
  void unlock() noexcept { Leave(); }

 private:
  bool Enter() noexcept;
  void Leave() noexcept;

  std::atomic<bool> m_initialised{false};
  std::recursive_mutex m_mutex;
};

}  // namespace qv
