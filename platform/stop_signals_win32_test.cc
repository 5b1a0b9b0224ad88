#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>

namespace qv {
namespace {

TEST(StopSignalsWin32Test, WaitWithoutARequestTimesOut) {
  StopSignals signals;
  EXPECT_EQ(signals.Wait(std::chrono::milliseconds(20)), 0);
  EXPECT_EQ(signals.Wait(std::chrono::milliseconds(-5)), 0);
}

// Ctrl-C sent to this process's console group is a stop request, once.
TEST(StopSignalsWin32Test, CtrlCIsAStopRequest) {
  StopSignals signals;
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "this process has no console to send Ctrl-C in";
  }
  EXPECT_EQ(signals.Wait(std::chrono::milliseconds(5000)), SIGINT);
  EXPECT_EQ(signals.Wait(std::chrono::milliseconds(20)), 0);
}

}  // namespace
}  // namespace qv
