#include "platform/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qv {
namespace {

TEST(StopSignalsTest, WaitReturnsEachStopSignal) {
  StopSignals signals;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(number);
    ASSERT_EQ(std::raise(number), 0);  // blocked: stays pending, does not end the process
    EXPECT_EQ(signals.Wait(std::chrono::milliseconds(1000)), number);
  }
}

// Signals nothing uses neither end the process nor count as a stop.
TEST(StopSignalsTest, StraySignalsAreIgnored) {
  StopSignals signals;
  for (int number : {SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(number);
    ASSERT_EQ(std::raise(number), 0);
    EXPECT_EQ(signals.Wait(std::chrono::milliseconds(20)), 0);
  }
}

TEST(StopSignalsTest, WaitWithoutASignalTimesOut) {
  StopSignals signals;
  EXPECT_EQ(signals.Wait(std::chrono::milliseconds(20)), 0);
  EXPECT_EQ(signals.Wait(std::chrono::milliseconds(-5)), 0);
}

TEST(StopSignalsTest, ASignalNeverWaitedForDoesNotOutliveTheObject) {
  {
    StopSignals signals;
    ASSERT_EQ(std::raise(SIGTERM), 0);
  }
  // Reaching this line means unblocking did not deliver the stale signal.
  SUCCEED();
}

}  // namespace
}  // namespace qv
