/*
 * Checks the real clock's timed wait in three situations: condition already true, never true, and
 * made true by another thread. The lock is taken before each wait and must be held again
 * afterwards.
 */
#include "platform/steady_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv {
namespace {

TEST(SteadyClockTest, AWaitWhoseConditionHoldsDoesNotBlock) {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(Clock::Real().WaitFor(lock, changed, std::chrono::hours(1), [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(SteadyClockTest, AWaitRunsItsTimeOutWithoutASignal) {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_lock<std::mutex> lock(mutex);
  Clock& clock = Clock::Real();
  Clock::TimePoint start = clock.Now();
  EXPECT_FALSE(clock.WaitFor(lock, changed, std::chrono::milliseconds(20), [] { return false; }));
  EXPECT_GE(clock.Now() - start, std::chrono::milliseconds(20));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(SteadyClockTest, ASignalEndsTheWait) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread signaller([&] {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // Either thread may get the mutex first. The predicate is checked before blocking, so a
  // notification sent before the wait is not lost.
  EXPECT_TRUE(Clock::Real().WaitFor(lock, changed, std::chrono::hours(1), [&] { return done; }));
  // Released before the join, so the signaller cannot be left waiting for the mutex.
  lock.unlock();
  signaller.join();
}

}  // namespace
}  // namespace qv
