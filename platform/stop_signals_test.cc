#include "platform/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qv {
namespace {

TEST(StopSignalsTest, WaitReturnsEachStopSignal) {
  StopSignals signals;
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    ASSERT_EQ(std::raise(number), 0);  // blocked: stays pending, does not end the process
    EXPECT_EQ(signals.Wait(std::chrono::milliseconds(1000)), number);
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
