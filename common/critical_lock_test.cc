/*
 * Exercises the lock through Holder: re-entry, exclusion between threads, release on unwinding,
 * and the flag over the lock's lifetime.
 */
#include "common/critical_lock.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

// A lock without re-entry could block at the inner Holder, so reaching the end is the check.
TEST(CriticalLockTest, OwnerMayEnterAgain) {
  CriticalLock lock;
  CriticalLock::Holder outer(lock);
  CriticalLock::Holder inner(lock);
  SUCCEED();
}

TEST(CriticalLockTest, ExcludesOtherThreadsUntilLeft) {
  CriticalLock lock;
  int counter = 0;
  // Without exclusion, the two threads could lose increments and end below 40000.
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      CriticalLock::Holder hold(lock);
      ++counter;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

TEST(CriticalLockTest, HolderLeavesWhenAnExceptionUnwinds) {
  CriticalLock lock;
  try {
    CriticalLock::Holder hold(lock);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  bool taken = false;
  // This needs a second thread, since the first could re-enter a lock it had failed to release.
  std::thread other([&] {
    CriticalLock::Holder hold(lock);
    taken = true;
  });
  other.join();
  EXPECT_TRUE(taken);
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
