/*
 * Drives the sign-in throttle on a fake clock, so waits of up to an hour are checked without
 * sleeping. FailTimes builds up failures for an address, then a test reads the wait from
 * RecordFailure's result or from WaitLeft. Advancing the clock is what makes a wait run out or a
 * failure leave the window.
 */
#include "console/sign_in_throttle.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace qv {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class SignInThrottleTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Declared after the clock because it is built with it, and members are initialised in
  // declaration order.
  SignInThrottle throttle{clock};

  void FailTimes(const std::string& address, int times) {
    for (int i = 0; i < times; ++i) throttle.RecordFailure(address);
  }
};

TEST_F(SignInThrottleTest, FifthFailureWithinTheWindowMakesTheAddressWait) {
  FailTimes("10.0.0.9", 4);
  EXPECT_EQ(throttle.WaitLeft("10.0.0.9"), seconds(0));
  EXPECT_EQ(throttle.RecordFailure("10.0.0.9"), seconds(60));
  EXPECT_EQ(throttle.WaitLeft("10.0.0.9"), seconds(60));
  EXPECT_EQ(throttle.WaitLeft("10.0.0.8"), seconds(0)) << "other addresses are not slowed";
  clock.Advance(seconds(59));
  EXPECT_EQ(throttle.WaitLeft("10.0.0.9"), seconds(1));
  clock.Advance(seconds(1));
  EXPECT_EQ(throttle.WaitLeft("10.0.0.9"), seconds(0)) << "the wait lifts";
}

TEST_F(SignInThrottleTest, EachFailureAfterAWaitDoublesItUpToAnHour) {
  FailTimes("10.0.0.9", 5);
  const seconds expected[] = {seconds(120), seconds(240), seconds(480), seconds(960),
                              seconds(1920), seconds(3600), seconds(3600)};
  for (seconds wait : expected) {
    // Steps to the very end of the current wait, 60 seconds on the first pass. The sixth doubling
    // would give 3840 and is cut to 3600.
    clock.Advance(throttle.WaitLeft("10.0.0.9"));
    EXPECT_EQ(throttle.RecordFailure("10.0.0.9"), wait);
  }
}

TEST_F(SignInThrottleTest, FailuresSpreadBeyondTheWindowNeverWait) {
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(throttle.RecordFailure("10.0.0.9"), seconds(0)) << i;
    // At this pace the fifth failure comes 12 minutes after the first, so five never share a
    // window.
    clock.Advance(minutes(3));
  }
}

TEST_F(SignInThrottleTest, SuccessForgetsTheAddress) {
  FailTimes("10.0.0.9", 5);
  throttle.RecordSuccess("10.0.0.9");
  EXPECT_EQ(throttle.WaitLeft("10.0.0.9"), seconds(0));
  FailTimes("10.0.0.9", 4);
  EXPECT_EQ(throttle.WaitLeft("10.0.0.9"), seconds(0)) << "counting starts again";
}

TEST_F(SignInThrottleTest, AQuietWindowStartsAgainFromTheFirstWait) {
  FailTimes("10.0.0.9", 6);
  clock.Advance(minutes(12));
  FailTimes("10.0.0.9", 4);
  EXPECT_EQ(throttle.RecordFailure("10.0.0.9"), seconds(60));
}

TEST_F(SignInThrottleTest, AFloodOfAddressesKeepsTheWaitsInForce) {
  FailTimes("10.0.0.9", 5);
  for (std::size_t i = 0; i < SignInThrottle::kMaxAddresses + 10; ++i) {
    throttle.RecordFailure("192.0.2." + std::to_string(i));
  }
  EXPECT_EQ(throttle.WaitLeft("10.0.0.9"), seconds(60));
}

}  // namespace
}  // namespace qv
