/*
 * Tests ThreadPool through Run, Stop and its two counts, using tasks that record their thread or
 * block until released. A task's effects show before its thread has parked or returned, so the
 * tests poll with WaitUntil until the counts settle.
 */
#include "net/thread_pool.h"
#include "common/atomic_wait.h"
#include "testing/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

// Records the thread each task ran on.
struct ThreadLog {
  std::mutex mutex;
  std::set<std::thread::id> ids;  // guarded by mutex
  std::atomic<int> done{0};

  std::function<void()> Task() {
    return [this] {
      {
        std::lock_guard<std::mutex> hold(mutex);
        ids.insert(std::this_thread::get_id());
      }
      // Comes last, after the mutex is released: a test that has seen the count may destroy the
      // log while the pool's thread is still on its way to park.
      ++done;
    };
  }
  std::size_t Threads() {
    std::lock_guard<std::mutex> hold(mutex);
    return ids.size();
  }
};

TEST(ThreadPoolTest, TasksRunOneAfterAnotherReuseOneParkedThread) {
  ThreadPool pool(4);
  ThreadLog log;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(pool.Run(log.Task()), 0);
    // Waiting for done alone is not enough. A Run that comes before the thread has parked would
    // find none to reuse and start a second one.
    ASSERT_TRUE(WaitUntil([&] { return log.done == i + 1 && pool.ParkedCount() == 1; }));
  }
  EXPECT_EQ(log.Threads(), 1u);
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(ThreadPoolTest, TasksAtOnceGetThreadsOfTheirOwnAndOnlyTheParkLimitStays) {
  ThreadPool pool(2);
  std::atomic<uint32_t> release{0};  // waited on as the locks wait
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(pool.Run([&] {
      ++started;
      while (release.load() == 0) WaitWhileEqual(release, 0);
    }), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return started == 5; }));
  EXPECT_EQ(pool.ThreadCount(), 5u);
  release = 1;
  WakeAllWaiting(release);
  ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 2; }));
  // The three that found the park full return and are joined by a later
  // Run, which hands its task to a parked thread.
  ThreadLog log;
  int runs = 0;
  // Polls with Run because ThreadCount joins nothing, and one Run may find only some of the three
  // marked as returned. The number of polls varies, so runs counts the tasks to wait for.
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_EQ(pool.Run(log.Task()), 0);
    ++runs;
    return pool.ThreadCount() == 2;
  }));
  ASSERT_TRUE(WaitUntil([&] { return log.done == runs; }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

TEST(ThreadPoolTest, StopWaitsForRunningTasksJoinsEveryThreadAndThePoolRunsAgain) {
  ThreadPool pool(3);
  std::atomic<uint32_t> release{0};  // waited on as the locks wait
  std::atomic<bool> finished{false};
  ASSERT_EQ(pool.Run([&] {
    while (release.load() == 0) WaitWhileEqual(release, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  }), 0);
  ThreadLog log;
  // The first task still blocks its thread, so this one gets a second thread and Stop has both
  // kinds to deal with.
  ASSERT_EQ(pool.Run(log.Task()), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.done == 1; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = 1;
    WakeAllWaiting(release);
  });
  // Entered while the first task is still blocked. After the release that task sleeps another 20
  // ms before setting finished, so a Stop that did not wait would be caught.
  pool.Stop();
  EXPECT_TRUE(finished.load()) << "Stop returned before the task did";
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_EQ(pool.ParkedCount(), 0u);
  releaser.join();

  ASSERT_EQ(pool.Run(log.Task()), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.done == 2; }));
}

TEST(ThreadPoolTest, AThrowingTaskLeavesItsThreadUsable) {
  ThreadPool pool(1);
  ASSERT_EQ(pool.Run([] { throw std::runtime_error("task failed"); }), 0);
  ASSERT_TRUE(WaitUntil([&] { return pool.ParkedCount() == 1; }));
  ThreadLog log;
  ASSERT_EQ(pool.Run(log.Task()), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.done == 1; }));
  EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(ThreadPoolTest, AnEmptyTaskIsRefused) {
  ThreadPool pool(1);
  EXPECT_EQ(pool.Run(nullptr), -1);
  EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST(ThreadPoolTest, WithoutAParkEveryThreadReturnsAndTheDestructorJoinsIt) {
  ThreadLog log;
  {
    ThreadPool pool(0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.Run(log.Task()), 0);
    ASSERT_TRUE(WaitUntil([&] { return log.done == 3; }));
    // With a limit of 0 the check m_parked >= m_maxParked holds at once, so no thread ever parks.
    EXPECT_EQ(pool.ParkedCount(), 0u);
  }
  EXPECT_EQ(log.done.load(), 3);
}

}  // namespace
}  // namespace qv
