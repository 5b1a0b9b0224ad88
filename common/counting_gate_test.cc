#include "common/counting_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Waits (at most a generous limit, for a hung test) until `condition` holds.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(CountingGateTest, LetsAtMostItsLimitThroughAndTheOthersInTurn) {
  CountingGate gate(2);
  std::mutex mutex;
  std::condition_variable released;
  int releases = 0;  // how many threads inside may leave
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      CountingGate::Pass pass(gate);
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::unique_lock<std::mutex> hold(mutex);
      released.wait(hold, [&] { return releases > 0; });
      --releases;
      --inside;
      ++done;
    });
  }
  for (int left = 6; left > 0; --left) {
    // As many as the gate allows are inside before one is let go. The gate
    // counts a thread until its pass ends, a moment after the thread counted
    // itself out: both counts are waited for.
    const int expected = std::min(left, 2);
    ASSERT_TRUE(Eventually([&] {
      return inside.load() == expected && gate.Inside() == static_cast<std::size_t>(expected);
    }));
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++releases;
    }
    released.notify_all();
    ASSERT_TRUE(Eventually([&] { return done.load() == 7 - left; }));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(gate.Inside(), 0u);
}

TEST(CountingGateTest, ALimitOfZeroStillLetsOneThrough) {
  CountingGate gate(0);
  CountingGate::Pass pass(gate);
  EXPECT_EQ(gate.Inside(), 1u);
}

}  // namespace
}  // namespace qv
