/*
 * Steps the pinger by hand with a fake clock and a notifier that records its reports, so each test
 * sets the exact moment of a step and counts the pings.
 */
#include "service/watchdog_pinger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class WatchingNotifier : public StatusNotifier {
 public:
  // Half of this period, 15 s, is the shortest gap between two pings.
  std::chrono::microseconds interval{30s};
  std::vector<std::string> reports;

  int Connect() override { return 0; }
  int Register() override { return 0; }
  int Notify(const std::string& assignments) override {
    reports.push_back(assignments);
    return 0;
  }
  std::chrono::microseconds WatchdogInterval() override { return interval; }
};

TEST(WatchdogPingerTest, PingsAtHalfThePeriodWhileEveryThreadMoves) {
  WatchingNotifier notifier;
  FakeClock clock;
  WatchdogPinger pinger(&notifier, clock);
  std::vector<Clock::TimePoint> asked;
  auto moving = [&](Clock::TimePoint since) {
    asked.push_back(since);
    return true;
  };
  pinger.Step(moving);
  EXPECT_EQ(notifier.reports, std::vector<std::string>{"WATCHDOG=1"});
  EXPECT_EQ(clock.Now() - asked.at(0), 30s);  // progress within the whole period
  // 14 s is short of the half period, so this step sends nothing; one second more makes exactly 15
  // s, which already counts as due.
  clock.Advance(14s);
  pinger.Step(moving);
  EXPECT_EQ(notifier.reports.size(), 1u);
  clock.Advance(1s);
  pinger.Step(moving);
  EXPECT_EQ(notifier.reports.size(), 2u);
}

TEST(WatchdogPingerTest, AThreadWithoutProgressStopsThePingsUntilItMovesAgain) {
  WatchingNotifier notifier;
  FakeClock clock;
  WatchdogPinger pinger(&notifier, clock);
  bool stuck = true;
  auto check = [&](Clock::TimePoint) { return !stuck; };
  // The steps run from 0 s to 90 s. As no ping has gone out yet, the half period holds none of
  // them back and each one asks the check.
  for (int step = 0; step < 10; ++step) {
    pinger.Step(check);
    clock.Advance(10s);
  }
  EXPECT_TRUE(notifier.reports.empty());
  stuck = false;
  pinger.Step(check);
  EXPECT_EQ(notifier.reports.size(), 1u);
}

TEST(WatchdogPingerTest, NothingIsSentWithoutAWatchdogOrAManager) {
  WatchingNotifier notifier;
  notifier.interval = {};
  FakeClock clock;
  bool asked = false;
  // Assigns and returns true, so a single call would leave its mark in `asked`.
  auto check = [&](Clock::TimePoint) { return asked = true; };
  WatchdogPinger unwatched(&notifier, clock);
  unwatched.Step(check);
  WatchdogPinger alone(nullptr, clock);
  alone.Step(check);
  EXPECT_TRUE(notifier.reports.empty());
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace qv
