/*
 * Runs waits on other threads while the test thread decides when the fake time moves. Waits
 * bundles the mutex, condition variable and flag of one wait, and each test that expects blocking
 * first calls AwaitWaitsBegun, so that its Signal or Advance meets a wait that has really begun.
 * Short real-time limits then tell a wait that is still blocked from one that has ended.
 */
#include "testing/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace qv {
namespace {

using std::chrono::milliseconds;

// Two waits on the clock: one whose condition the test sets, one that only
// time ends.
struct Waits {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;  // guarded by mutex

  bool Wait(Clock& clock, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    bool result = clock.WaitFor(lock, changed, timeout, [this] { return done; });
    // The lock has to come back held on both outcomes, because a caller goes on to use the guarded
    // state.
    EXPECT_TRUE(lock.owns_lock());
    return result;
  }
  void Signal() {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
    changed.notify_all();
  }
};

TEST(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  Clock::TimePoint start = clock.Now();
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(clock.Now() - start, milliseconds(1500));
}

TEST(FakeClockTest, AWaitWhoseConditionHoldsDoesNotBlockOrCount) {
  FakeClock clock;
  Waits waits;
  waits.done = true;
  EXPECT_TRUE(waits.Wait(clock, milliseconds(100)));
  EXPECT_EQ(clock.WaitsBegun(), 0u);
}

TEST(FakeClockTest, AStoppedClockEndsAWaitOnlyOnItsSignal) {
  FakeClock clock;
  Waits waits;
  auto result = std::async(std::launch::async, [&] { return waits.Wait(clock, milliseconds(1)); });
  // Without this the signal could come first; the condition would then already hold and no blocked
  // wait would be tested.
  ASSERT_TRUE(clock.AwaitWaitsBegun(1));
  // 20 ms of real time is well past the 1 ms timeout, so a wait that ran on real time would have
  // ended by now.
  EXPECT_EQ(result.wait_for(milliseconds(20)), std::future_status::timeout);
  waits.Signal();
  EXPECT_TRUE(result.get());
}

TEST(FakeClockTest, AdvancingPastTheEndTimesTheWaitOut) {
  struct Case {
    const char* name;
    std::vector<int> stepsMs;
  };
  const Case cases[] = {
      {"one step to the end", {100}},
      {"one step beyond", {250}},
      {"several steps", {30, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Waits waits;
    auto result =
        std::async(std::launch::async, [&] { return waits.Wait(clock, milliseconds(100)); });
    ASSERT_TRUE(clock.AwaitWaitsBegun(1));
    // Runs every step but the last: {30, 30, 40} leaves the clock at 60 of 100 ms, so the wait
    // must still block, and the final 40 reaches exactly 100, which counts as the end. With a
    // single step the loop does nothing.
    for (size_t i = 0; i + 1 < c.stepsMs.size(); ++i) clock.Advance(milliseconds(c.stepsMs[i]));
    EXPECT_EQ(result.wait_for(milliseconds(10)), std::future_status::timeout);
    clock.Advance(milliseconds(c.stepsMs.back()));
    EXPECT_FALSE(result.get());
  }
}

TEST(FakeClockTest, AdvanceWakesEveryWaiter) {
  FakeClock clock;
  Waits first;
  Waits second;
  auto a = std::async(std::launch::async, [&] { return first.Wait(clock, milliseconds(10)); });
  auto b = std::async(std::launch::async, [&] { return second.Wait(clock, milliseconds(10)); });
  // Both waits must have begun before the single Advance; a later one would measure its 10 ms from
  // the moved time and block for good.
  ASSERT_TRUE(clock.AwaitWaitsBegun(2));
  clock.Advance(milliseconds(10));
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
}

TEST(FakeClockTest, AwaitingWaitsThatNeverBeginGivesUp) {
  FakeClock clock;
  EXPECT_FALSE(clock.AwaitWaitsBegun(1, milliseconds(5)));
}

}  // namespace
}  // namespace qv
