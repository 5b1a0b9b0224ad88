/*
 * Checks that SpawnThread runs both forms of body, and that it refuses an occupied handle or an
 * empty body without touching the handle. A joined handle is empty again, so the first test uses
 * the same one twice.
 */
#include "net/spawn_thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv {
namespace {

void AddOne(void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

TEST(SpawnThreadTest, RunsTheRoutineWithItsArgument) {
  std::atomic<int> counter{0};
  std::thread handle;
  ASSERT_EQ(SpawnThread(handle, AddOne, &counter), 0);
  ASSERT_TRUE(handle.joinable());
  handle.join();
  EXPECT_EQ(counter.load(), 1);

  ASSERT_EQ(SpawnThread(handle, [&] { counter += 10; }), 0);
  handle.join();
  EXPECT_EQ(counter.load(), 11);
}

TEST(SpawnThreadTest, RefusesAHandleThatStillHoldsAThread) {
  std::atomic<bool> release{false};
  std::atomic<int> counter{0};
  std::thread handle;
  // The thread spins until released, so the handle is certain to be occupied during the second
  // call.
  ASSERT_EQ(SpawnThread(handle, [&] {
              while (!release.load()) std::this_thread::yield();
            }),
            0);
  std::thread::id running = handle.get_id();
  EXPECT_EQ(SpawnThread(handle, AddOne, &counter), -1);
  EXPECT_EQ(handle.get_id(), running);
  release = true;
  handle.join();
  // Zero shows that the refused routine never ran.
  EXPECT_EQ(counter.load(), 0);
}

TEST(SpawnThreadTest, RefusesAnEmptyRoutine) {
  std::thread handle;
  EXPECT_EQ(SpawnThread(handle, nullptr, nullptr), -1);
  EXPECT_EQ(SpawnThread(handle, std::function<void()>()), -1);
  EXPECT_FALSE(handle.joinable());
}

}  // namespace
}  // namespace qv
