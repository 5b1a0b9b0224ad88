#include "common/critical_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Every way of waiting, including the in-turn lock on a machine too small
// for it to spin (it then blocks as a plain lock does).
struct WaitingCase {
  const char* name;
  LockWaiting waiting;
  unsigned processors;
};
constexpr WaitingCase kWaitingCases[] = {
    {"blocking", LockWaiting::kBlock, 8},
    {"in turn", LockWaiting::kSpinInTurn, 8},
    {"in turn on two processors", LockWaiting::kSpinInTurn, 2},
};

TEST(CriticalLockTest, OwnerMayEnterAgainAndHoldsUntilItLeavesAsOftenAsItEntered) {
  for (const WaitingCase& c : kWaitingCases) {
    SCOPED_TRACE(c.name);
    CriticalLock lock(c.waiting, c.processors);
    std::atomic<bool> taken{false};
    std::thread other;
    {
      CriticalLock::Holder outer(lock);
      {
        CriticalLock::Holder inner(lock);
      }
      other = std::thread([&] {
        CriticalLock::Holder hold(lock);
        taken = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(taken.load());
    }
    other.join();
    EXPECT_TRUE(taken.load());
  }
}

// More threads than the in-turn lock lets spin, and now and then a holder
// that keeps the lock longer than the spin time, so that threads also sleep
// and must be woken in their turn. In turn, each handover waits until the
// next thread in line is running: on a loaded machine with fewer processors
// than the lock was told of, that is a scheduler's time slice, so the
// handovers are kept to a few thousand.
TEST(CriticalLockTest, ExcludesOtherThreadsUntilLeft) {
  constexpr int kThreads = 6;
  constexpr int kEntries = 500;  // per thread
  for (const WaitingCase& c : kWaitingCases) {
    SCOPED_TRACE(c.name);
    CriticalLock lock(c.waiting, c.processors);
    int counter = 0;
    int inside = 0;
    bool overlapped = false;
    auto work = [&] {
      for (int i = 0; i < kEntries; ++i) {
        CriticalLock::Holder hold(lock);
        overlapped = overlapped || ++inside != 1;
        ++counter;
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        --inside;
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, kThreads * kEntries);
    EXPECT_FALSE(overlapped);
  }
}

// The lock as condition_variable_any uses it (lock and unlock).
TEST(CriticalLockTest, ConditionVariablesWaitOnIt) {
  for (const WaitingCase& c : kWaitingCases) {
    SCOPED_TRACE(c.name);
    CriticalLock lock(c.waiting, c.processors);
    std::condition_variable_any changed;
    bool ready = false;
    std::thread setter([&] {
      CriticalLock::Holder hold(lock);
      ready = true;
      changed.notify_all();
    });
    {
      std::unique_lock<CriticalLock> hold(lock);
      changed.wait(hold, [&] { return ready; });
    }
    setter.join();
    EXPECT_TRUE(ready);
  }
}

TEST(CriticalLockTest, HolderLeavesWhenAnExceptionUnwinds) {
  for (const WaitingCase& c : kWaitingCases) {
    SCOPED_TRACE(c.name);
    CriticalLock lock(c.waiting, c.processors);
    try {
      CriticalLock::Holder hold(lock);
      throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    bool taken = false;
    std::thread other([&] {
      CriticalLock::Holder hold(lock);
      taken = true;
    });
    other.join();
    EXPECT_TRUE(taken);
  }
}

TEST(CriticalLockTest, DestroyedLockDoesNothing) {
  // Storage that outlives the lock, as static storage does at exit.
  alignas(CriticalLock) unsigned char storage[sizeof(CriticalLock)];
  auto* lock = new (storage) CriticalLock;
  EXPECT_TRUE(lock->IsInitialised());
  lock->~CriticalLock();
  EXPECT_FALSE(lock->IsInitialised());
}

}  // namespace
}  // namespace qv
