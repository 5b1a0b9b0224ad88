#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qv {

// How a thread that finds the lock taken waits for it.
//  - kBlock: it sleeps until the lock is free (a plain mutex).
//  - kSpinInTurn: threads enter in the order they came. The next two in
//    line spin while the holder keeps the lock for up to kSpinPerHolder,
//    then sleep; the others sleep until they are that near. Meant for a
//    lock that a handful of threads take in turn for tens of microseconds
//    each (the console's response lock): waking a sleeping thread costs
//    about as long as that, so under load a handover by sleep and wake-up
//    would halve what the lock lets through. In turn, so that no thread is
//    passed over by those that spin. With fewer than four processors to
//    run on, the spinners would take the holder's processor, and the lock
//    is kBlock.
enum class LockWaiting { kBlock, kSpinInTurn };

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
  // `processors`: how many the threads may run on (UsableProcessors); 0,
  // not known, makes every lock kBlock.
  explicit CriticalLock(LockWaiting waiting = LockWaiting::kBlock,
                        unsigned processors = 0) noexcept;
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
  // kSpinInTurn's Enter and Leave.
  void EnterInTurn() noexcept;
  void LeaveInTurn() noexcept;
  void WaitForTurn(uint32_t ticket) noexcept;

  const LockWaiting m_waiting;
  std::atomic<bool> m_initialised{false};
  std::recursive_mutex m_mutex;  // kBlock
  // kSpinInTurn: tickets drawn and the ticket whose turn it is (both wrap).
  std::atomic<uint32_t> m_nextTicket{0};
  std::atomic<uint32_t> m_nowServing{0};
  // kSpinInTurn: the holder, so that it may enter again; only the holder
  // writes its own id here, so a thread that reads its own id holds it.
  std::atomic<std::thread::id> m_owner{};
  int m_depth = 0;  // kSpinInTurn: the holder's entries; only it uses this
};

}  // namespace qv
