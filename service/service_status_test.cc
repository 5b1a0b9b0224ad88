/*
 * Checks the status conversions in both directions: the controls a state accepts, the notification
 * text, the text read back, and the status derived from a unit. The expected values are mostly
 * literals, so a changed word, space or state number fails a test. The Status helper fills the
 * accepted controls through ControlsAcceptedIn, which the first test pins down by itself.
 */
#include "service/service_status.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

ServiceStatus Status(uint32_t state, uint32_t checkPoint, uint32_t waitHint) {
  ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = ControlsAcceptedIn(state);
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  return status;
}

// The 5 is kAcceptStop (1) plus kAcceptShutdown (4), so an added pause bit would fail here.
// Stopped accepts both by this rule; the tool refuses controls to a stopped service separately.
TEST(ServiceStatusTest, OnlyPendingStatesAcceptNoControls) {
  EXPECT_EQ(ControlsAcceptedIn(kStateStopped), 5u);
  EXPECT_EQ(ControlsAcceptedIn(kStateStartPending), 0u);
  EXPECT_EQ(ControlsAcceptedIn(kStateStopPending), 0u);
  EXPECT_EQ(ControlsAcceptedIn(kStateRunning), 5u);
}

TEST(ServiceStatusTest, NotificationOfEachReport) {
  struct Case {
    ServiceStatus status;
    const char* expected;
  };
  // Whole strings are compared, so the order of the lines and the lack of a final line end count
  // too. Start pending has no line of its own besides STATUS, and a pending state with wait hint 0
  // gets no EXTEND_TIMEOUT_USEC.
  const Case cases[] = {
      {Status(4, 0, 0), "READY=1\nSTATUS=Running (state 4, check point 0, wait hint 0 ms)"},
      {Status(3, 1, 20000),
       "STOPPING=1\nSTATUS=Stop pending (state 3, check point 1, wait hint 20000 ms)\n"
       "EXTEND_TIMEOUT_USEC=20000000"},
      {Status(3, 10, 0), "STOPPING=1\nSTATUS=Stop pending (state 3, check point 10, wait hint 0 ms)"},
      {Status(1, 0, 0), "STATUS=Stopped (state 1, check point 0, wait hint 0 ms)"},
      {Status(2, 3, 4000),
       "STATUS=Start pending (state 2, check point 3, wait hint 4000 ms)\nEXTEND_TIMEOUT_USEC=4000000"},
      // No overflow of the microseconds for the largest hint.
      {Status(3, 0, 4294967295u),
       "STOPPING=1\nSTATUS=Stop pending (state 3, check point 0, wait hint 4294967295 ms)\n"
       "EXTEND_TIMEOUT_USEC=4294967295000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(StatusAssignments(c.status), c.expected);
  }
}

TEST(ServiceStatusTest, StatusTextReadsBackWhatWasReported) {
  for (uint32_t state : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(state);
    // Two different numbers, 7 and 123456, would expose swapped fields, and neither equals the
    // zeros that `read` starts with.
    ServiceStatus sent = Status(state, 7, 123456);
    ServiceStatus read;
    ASSERT_TRUE(ParseStatusText(StatusText(sent), read));
    EXPECT_EQ(read.currentState, state);
    EXPECT_EQ(read.checkPoint, 7u);
    EXPECT_EQ(read.waitHint, 123456u);
  }
}

TEST(ServiceStatusTest, ForeignStatusTextsAreNotParsed) {
  // The last text does contain " (state ", so it passes the search and the first prefix and fails
  // only at the digits.
  const char* texts[] = {
      "",
      "Running",
      "Running (state 4, check point 0, wait hint 0 ms) ",
      "Running (state 4, check point 0, wait hint 0)",
      "Running (state x, check point 0, wait hint 0 ms)",
      "Running (state 4, check point -1, wait hint 0 ms)",
      "Running (state 4, check point 99999999999, wait hint 0 ms)",
      "Running (state 4,check point 0, wait hint 0 ms)",
      "Processing 3 requests (state of the art)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // 42 and 43 differ from what the texts carry. In the case with check point -1 the state has
    // already been parsed when the failure comes, so a partly filled result would be possible
    // without the copy.
    ServiceStatus status = Status(1, 42, 43);
    EXPECT_FALSE(ParseStatusText(text, status));
    EXPECT_EQ(status.checkPoint, 42u);  // untouched on failure
    EXPECT_EQ(status.waitHint, 43u);
  }
}

TEST(ServiceStatusTest, StatusOfAUnit) {
  struct Case {
    const char* name;
    UnitState unit;
    uint32_t state, controls, exitCode, checkPoint, waitHint;
  };
  auto unit = [](const char* active, const char* text, int32_t exitStatus = 0,
                 uint32_t job = 0) {
    UnitState u;
    u.loadState = "loaded";
    u.activeState = active;
    u.statusText = text;
    u.execMainStatus = exitStatus;
    u.jobId = job;
    return u;
  };
  // The stale report says state 4 while the unit gives 3, so its hint of 9 is dropped; stop
  // pending has no default hint, which leaves 0. The queued start is inactive with job 77 and so
  // becomes start pending with the default 2000.
  const Case cases[] = {
      {"running", unit("active", "Running (state 4, check point 0, wait hint 0 ms)"), 4, 5, 0, 0, 0},
      {"reloading", unit("reloading", ""), 4, 5, 0, 0, 0},
      {"start pending, unreported", unit("activating", ""), 2, 0, 0, 0, 2000},
      {"start queued", unit("inactive", "", 0, 77), 2, 0, 0, 0, 2000},
      {"stop pending, reported",
       unit("deactivating", "Stop pending (state 3, check point 2, wait hint 20000 ms)"), 3, 0, 0,
       2, 20000},
      {"stopping, stale running report",
       unit("deactivating", "Running (state 4, check point 0, wait hint 9 ms)"), 3, 0, 0, 0, 0},
      {"stopped cleanly", unit("inactive", "Stopped (state 1, check point 0, wait hint 0 ms)"), 1,
       5, 0, 0, 0},
      {"failed", unit("failed", "", 255), 1, 5, 255, 0, 0},
      {"exit status kept only when stopped", unit("active", "", 3), 4, 5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStatus status = StatusFromUnit(c.unit);
    EXPECT_EQ(status.serviceType, 0x10u);
    EXPECT_EQ(status.currentState, c.state);
    EXPECT_EQ(status.controlsAccepted, c.controls);
    EXPECT_EQ(status.win32ExitCode, c.exitCode);
    EXPECT_EQ(status.serviceSpecificExitCode, 0u);
    EXPECT_EQ(status.checkPoint, c.checkPoint);
    EXPECT_EQ(status.waitHint, c.waitHint);
  }
}

}  // namespace
}  // namespace qv
