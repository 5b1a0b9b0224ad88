#include "service/service_tool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "service/service_status.h"
#include "service/systemd_service_control.h"
#include "testing/fake_service_control.h"
#include "testing/fake_service_manager.h"

namespace qv {
namespace {

// A clock that moves only when the tool sleeps, and records each sleep.
struct FakeClock {
  // The start value does not matter, since the tool uses only differences between ticks.
  uint32_t now = 5000;
  std::vector<uint32_t> sleeps;
  // Both functions capture `this`, so the FakeClock must stay in place for as long as the tool
  // uses it.
  ServiceTool::Clock Get() {
    return {[this](uint32_t ms) {
              sleeps.push_back(ms);
              now += ms;
            },
            [this] { return now; }};
  }
};

class ServiceToolTest : public ::testing::Test {
 protected:
  FakeServiceManager manager;
  SystemdServiceControl control{manager};
  std::ostringstream out;
  FakeClock clock;
  ServiceTool tool{control, out, clock.Get()};
};

// The service specific exit code is a fixed 0, because StatusFromUnit leaves that field at its
// default.
const char* const kNotStartedBlock =
    "\nService not started. \n  Current State: %d\n  Exit Code: %d\n"
    "  Service Specific Exit Code: 0\n  Check Point: %d\n  Wait Hint: %d\n";

// The control's status block of a service in its first step of stopping.
const char* const kStopPendingBlock =
    "\nStatus of Sample_Srv: \n"
    "  Service Type: 0x10\n"
    "  Current State: 0x3\n"
    "  Controls Accepted: 0x0\n"
    "  Exit Code: 0\n"
    "  Service Specific Exit Code: 0\n"
    "  Check Point: 1\n"
    "  Wait Hint: 20000\n";

std::string NotStarted(int state, int exitCode, int checkPoint, int waitHint) {
  char text[256];
  std::snprintf(text, sizeof text, kNotStartedBlock, state, exitCode, checkPoint, waitHint);
  return text;
}

TEST_F(ServiceToolTest, EveryCommandFailsWhenTheManagerCannotBeReached) {
  manager.connectError = 111;
  struct Case {
    const char* name;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"install", [&] { return tool.Install("/opt/x"); }},
      {"uninstall", [&] { return tool.Uninstall(); }},
      {"start", [&] { return tool.Start(); }},
      {"stop", [&] { return tool.Control(kControlStop); }},
      {"pause", [&] { return tool.Control(kControlPause); }},
      {"continue", [&] { return tool.Control(kControlContinue); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's stream and manager serve all the cases here, so the text and calls of the case
    // before must be cleared.
    out.str("");
    manager.calls.clear();
    EXPECT_EQ(c.run(), -1);
    EXPECT_EQ(out.str(), "OpenSCManager");
    // Connect being the only call shows that the command stopped at once, with no query or change
    // to a unit.
    EXPECT_EQ(manager.calls, std::vector<std::string>{"Connect"});
  }
}

TEST_F(ServiceToolTest, InstallRegistersTheProgramInTheCurrentDirectory) {
  EXPECT_EQ(tool.Install("/home/op/run dir"), 0);
  EXPECT_EQ(out.str(), "QVR Inband Management Server has been successfully installed.\n");
  EXPECT_EQ(manager.calls.back(), "CreateUnit qvrlbnsvr.service");
  // The folder has a space in it, so the path must stand in quotes to remain one program name.
  EXPECT_NE(manager.createdText.find("\nExecStart=\"/home/op/run dir/qvrlbnsvr\"\n"),
            std::string::npos)
      << manager.createdText;
}

// JoinPath adds no slash to a folder that already ends in one; otherwise the path would be
// "//qvrlbnsvr".
TEST_F(ServiceToolTest, InstallFromTheRootFolderHasOneSeparator) {
  EXPECT_EQ(tool.Install("/"), 0);
  EXPECT_NE(manager.createdText.find("\nExecStart=\"/qvrlbnsvr\"\n"), std::string::npos);
}

TEST_F(ServiceToolTest, InstallFailuresPrintTheFailureAndExitZero) {
  manager.createError = 17;  // EEXIST: already installed
  EXPECT_EQ(tool.Install("/opt/x"), 0);
  EXPECT_EQ(out.str(), "Failed to install QVR Inband Management Server\n");
}

TEST_F(ServiceToolTest, InstallWithoutAKnownDirectoryFails) {
  // The current directory could not be read: nothing may be registered as
  // "/qvrlbnsvr".
  EXPECT_EQ(tool.Install(""), 0);
  EXPECT_EQ(out.str(), "Failed to install QVR Inband Management Server\n");
  EXPECT_EQ(manager.calls, std::vector<std::string>{"Connect"});
}

TEST_F(ServiceToolTest, InstallRefusesADirectoryThatWouldRewriteTheUnit) {
  // The line break would end the ExecStart line and begin another directive. UnitFileText has to
  // refuse the path, so CreateUnit is not called and Connect remains the only call.
  EXPECT_EQ(tool.Install("/tmp/x\nExecStartPre=/bin/evil"), 0);
  EXPECT_EQ(out.str(), "Failed to install QVR Inband Management Server\n");
  EXPECT_EQ(manager.calls, std::vector<std::string>{"Connect"});
}

TEST_F(ServiceToolTest, UninstallOutcomes) {
  struct Case {
    const char* name;
    std::deque<UnitState> script;
    int deleteError;
    const char* expected;
  };
  const Case cases[] = {
      {"not installed", {Unit("inactive", "", "not-found")}, 0, "Failed to open service.\n"},
      {"query fails", {}, 0, "Failed to open service.\n"},
      {"file not ours", {Unit("inactive")}, 2, "Failed to delete service.\n"},
      {"deleted", {Unit("active")}, 0,
       "QVR Inband Management Server has been successfully uninstalled.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager fresh;
    fresh.queryScript = c.script;
    fresh.deleteError = c.deleteError;
    std::ostringstream text;
    SystemdServiceControl freshControl(fresh);
    ServiceTool uninstaller(freshControl, text, clock.Get());
    EXPECT_EQ(uninstaller.Uninstall(), 0);
    EXPECT_EQ(text.str(), c.expected);
  }
}

TEST_F(ServiceToolTest, StartOfAMissingServiceIsNotFatal) {
  manager.queryScript = {Unit("inactive", "", "not-found")};
  EXPECT_EQ(tool.Start(), 0);
  EXPECT_EQ(out.str(), "Failed to open service.\n");
  EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "StartUnit qvrlbnsvr.service"),
            0);
}

TEST_F(ServiceToolTest, StartFailuresAreFatal) {
  struct Case {
    const char* name;
    std::deque<UnitState> script;
    int startError;
    int queryFailsAfter;
    const char* expected;
  };
  const Case cases[] = {
      {"already running", {Unit("active")}, 0, 0, "StartService"},
      {"already starting", {Unit("activating")}, 0, 0, "StartService"},
      {"manager refuses", {Unit("inactive")}, 13, 0, "StartService"},
      {"first query fails", {Unit("inactive")}, 0, 2, "Service start pending.\nQueryServiceStatus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager fresh;
    fresh.queryScript = c.script;
    fresh.startError = c.startError;
    fresh.queryFailsAfter = c.queryFailsAfter;
    std::ostringstream text;
    SystemdServiceControl freshControl(fresh);
    ServiceTool starter(freshControl, text, clock.Get());
    EXPECT_EQ(starter.Start(), -1);
    EXPECT_EQ(text.str(), c.expected);
  }
}

TEST_F(ServiceToolTest, StartWaitsWhilePendingAndReportsRunning) {
  // The states are used in order: one for OpenService, one for the query after StartUnit, then one
  // for each poll. The second poll finds the unit active, hence two sleeps.
  manager.queryScript = {Unit("inactive"), Unit("activating"), Unit("activating"),
                         Unit("active", "Running (state 4, check point 0, wait hint 0 ms)")};
  EXPECT_EQ(tool.Start(), 0);
  EXPECT_EQ(out.str(),
            "Service start pending.\nQVR Inband Management Server is running now.\n");
  // Start pending without a report has the manager's 2000 ms hint: a 1000 ms
  // pause, and after 2000 ms without progress the wait would end.
  EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{1000, 1000}));
}

TEST_F(ServiceToolTest, PollIntervalIsATenthOfTheWaitHintWithinLimits) {
  struct Case {
    uint32_t waitHint;
    uint32_t expectedSleep;
  };
  const Case cases[] = {{0, 1000}, {9999, 1000}, {10000, 1000}, {25000, 2500},
                        {99999, 9999}, {100000, 10000}, {4000000, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitHint);
    FakeServiceManager fresh;
    std::string pending =
        "Start pending (state 2, check point 0, wait hint " + std::to_string(c.waitHint) + " ms)";
    fresh.queryScript = {Unit("inactive"), Unit("activating", pending), Unit("active")};
    std::ostringstream text;
    FakeClock fake;
    SystemdServiceControl freshControl(fresh);
    ServiceTool starter(freshControl, text, fake.Get());
    EXPECT_EQ(starter.Start(), 0);
    ASSERT_EQ(fake.sleeps.size(), 1u);
    EXPECT_EQ(fake.sleeps[0], c.expectedSleep);
  }
}

TEST_F(ServiceToolTest, StartGivesUpWhenTheCheckPointStopsMoving) {
  auto pending = [](int checkPoint) {
    return Unit("activating", "Start pending (state 2, check point " +
                                  std::to_string(checkPoint) + ", wait hint 3000 ms)");
  };
  // Progress at the first two polls keeps the wait going; then 4 polls of
  // 1000 ms without progress pass the 3000 ms hint.
  manager.queryScript = {Unit("inactive"), pending(0), pending(1), pending(2), pending(2)};
  EXPECT_EQ(tool.Start(), 0);
  // The comparison with the hint is strict: after the last progress the polls at 1000, 2000 and
  // 3000 ms go on, and the one at 4000 ms ends the wait.
  EXPECT_EQ(clock.sleeps.size(), 2u + 4u);
  EXPECT_EQ(out.str(), "Service start pending.\n" + NotStarted(2, 0, 2, 3000));
}

TEST_F(ServiceToolTest, StartReportsAServiceThatStoppedWithItsExitStatus) {
  // The exit status reaches the output because a failed unit counts as stopped. The command itself
  // still returns 0.
  UnitState failed = Unit("failed");
  failed.execMainStatus = 3;
  manager.queryScript = {Unit("inactive"), Unit("activating"), failed};
  EXPECT_EQ(tool.Start(), 0);
  EXPECT_EQ(out.str(), "Service start pending.\n" + NotStarted(1, 3, 0, 0));
}

TEST_F(ServiceToolTest, StartEndsTheWaitWhenALaterQueryFails) {
  // Query 3 is the first poll. Its failure leaves the status of query 2 in place, so the output
  // shows start pending with the default hint of 2000.
  manager.queryScript = {Unit("inactive"), Unit("activating")};
  manager.queryFailsAfter = 3;
  EXPECT_EQ(tool.Start(), 0);
  EXPECT_EQ(out.str(), "Service start pending.\n" + NotStarted(2, 0, 0, 2000));
}

TEST_F(ServiceToolTest, ControlsThatCannotBeSentAreFatal) {
  struct Case {
    const char* name;
    uint32_t control;
    std::deque<UnitState> script;
    const char* expected;
  };
  const Case cases[] = {
      {"stop, not installed", kControlStop, {Unit("inactive", "", "not-found")}, "OpenService"},
      {"stop, query fails", kControlStop, {}, "OpenService"},
      {"stop, not running", kControlStop, {Unit("inactive")}, "ControlService"},
      {"stop, already stopping", kControlStop, {Unit("deactivating")}, "ControlService"},
      {"stop, still starting", kControlStop, {Unit("activating")}, "ControlService"},
      {"pause, running", kControlPause, {Unit("active")}, "ControlService"},
      {"continue, running", kControlContinue, {Unit("active")}, "ControlService"},
      {"pause, not installed", kControlPause, {Unit("inactive", "", "not-found")}, "OpenService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager fresh;
    fresh.queryScript = c.script;
    std::ostringstream text;
    SystemdServiceControl freshControl(fresh);
    ServiceTool controller(freshControl, text, clock.Get());
    EXPECT_EQ(controller.Control(c.control), -1);
    EXPECT_EQ(text.str(), c.expected);
    EXPECT_EQ(std::count(fresh.calls.begin(), fresh.calls.end(), "StopUnit qvrlbnsvr.service"), 0);
  }
}

TEST_F(ServiceToolTest, StopOfARunningServicePrintsTheStatusAfterTheControl) {
  manager.queryScript = {Unit("active"),
                         Unit("deactivating", "Stop pending (state 3, check point 1, wait hint "
                                              "20000 ms)")};
  EXPECT_EQ(tool.Control(kControlStop), 0);
  EXPECT_NE(std::find(manager.calls.begin(), manager.calls.end(), "StopUnit qvrlbnsvr.service"),
            manager.calls.end());
  EXPECT_EQ(out.str(), kStopPendingBlock);
}

TEST_F(ServiceToolTest, StopRefusedByTheManagerIsFatal) {
  // An active unit accepts stop, so the refusal can come only from StopUnit.
  manager.queryScript = {Unit("active")};
  manager.stopError = 1;
  EXPECT_EQ(tool.Control(kControlStop), -1);
  EXPECT_EQ(out.str(), "ControlService");
}

// The tool on the service control manager's calls, as on Windows: what each
// command calls with which access, and texts that come from the calls'
// results.
class ServiceToolScmTest : public ::testing::Test {
 protected:
  FakeServiceControlManager scm;
  std::ostringstream out;
  FakeClock clock;
  ServiceTool tool{scm, out, clock.Get(), "qvrlbnsvr.exe"};
};

TEST_F(ServiceToolScmTest, EachCommandMakesItsCallsWithItsAccess) {
  struct Case {
    Role role;
    std::vector<std::string> calls;
    const char* expected;
  };
  const Case cases[] = {
      {Role::kInstall,
       {"OpenManager",
        "CreateService Qvrlbnsvr | QVR Inband Management Server | C:/Q S/qvrlbnsvr.exe"},
       "QVR Inband Management Server has been successfully installed.\n"},
      {Role::kUninstall,
       {"OpenManager", "OpenService Qvrlbnsvr 0x10000", "DeleteService", "CloseService"},
       "QVR Inband Management Server has been successfully uninstalled.\n"},
      {Role::kStart,
       {"OpenManager", "OpenService Qvrlbnsvr 0xf01ff", "StartService", "QueryServiceStatus",
        "CloseService"},
       "Service start pending.\nQVR Inband Management Server is running now.\n"},
      {Role::kStop,
       {"OpenManager", "OpenService Qvrlbnsvr 0x20", "ControlService 1", "CloseService"},
       nullptr},
      {Role::kPause,
       {"OpenManager", "OpenService Qvrlbnsvr 0x40", "ControlService 2", "CloseService"},
       nullptr},
      {Role::kContinue,
       {"OpenManager", "OpenService Qvrlbnsvr 0x40", "ControlService 3", "CloseService"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.role));
    FakeServiceControlManager fresh;
    fresh.queryScript = {ReportedStatus(kStateRunning, 0, 0, 0)};
    std::ostringstream text;
    ServiceTool commands(fresh, text, clock.Get(), "qvrlbnsvr.exe");
    EXPECT_EQ(commands.Run(c.role, "C:/Q S"), 0);
    EXPECT_EQ(fresh.calls, c.calls);
    if (c.expected != nullptr) {
      EXPECT_EQ(text.str(), c.expected);
    }
  }
}

TEST_F(ServiceToolScmTest, TheControlPrintsTheStatusTheManagerReturned) {
  scm.controlStatus = ReportedStatus(kStateStopPending, 0, 1, 20000);
  EXPECT_EQ(tool.Control(kControlStop), 0);
  EXPECT_EQ(out.str(), kStopPendingBlock);
}

TEST_F(ServiceToolScmTest, FailedCallsGiveTheirTexts) {
  // ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_ALREADY_RUNNING,
  // ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_EXISTS and the like: the tool
  // prints the same texts whatever the number.
  struct Case {
    const char* name;
    int FakeServiceControlManager::*error;
    Role role;
    int exitCode;
    const char* expected;
  };
  const Case cases[] = {
      {"no manager", &FakeServiceControlManager::openManagerError, Role::kStop, -1,
       "OpenSCManager"},
      {"installed already", &FakeServiceControlManager::createError, Role::kInstall, 0,
       "Failed to install QVR Inband Management Server\n"},
      {"uninstall, not installed", &FakeServiceControlManager::openError, Role::kUninstall, 0,
       "Failed to open service.\n"},
      {"delete refused", &FakeServiceControlManager::deleteError, Role::kUninstall, 0,
       "Failed to delete service.\n"},
      {"start, not installed", &FakeServiceControlManager::openError, Role::kStart, 0,
       "Failed to open service.\n"},
      {"running already", &FakeServiceControlManager::startError, Role::kStart, -1,
       "StartService"},
      {"status unknown", &FakeServiceControlManager::queryError, Role::kStart, -1,
       "Service start pending.\nQueryServiceStatus"},
      {"stop, not installed", &FakeServiceControlManager::openError, Role::kStop, -1,
       "OpenService"},
      {"stop, not running", &FakeServiceControlManager::controlError, Role::kStop, -1,
       "ControlService"},
      {"pause, not accepted", &FakeServiceControlManager::controlError, Role::kPause, -1,
       "ControlService"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceControlManager fresh;
    fresh.*c.error = 1060;
    std::ostringstream text;
    ServiceTool commands(fresh, text, clock.Get(), "qvrlbnsvr.exe");
    EXPECT_EQ(commands.Run(c.role, "C:/Q"), c.exitCode);
    EXPECT_EQ(text.str(), c.expected);
  }
}

TEST_F(ServiceToolScmTest, StartWaitsOnTheManagersCheckPointsAndShowsAFailedStart) {
  // The service made progress twice, then stopped with an exit code.
  const uint32_t kProcessAborted = 1067;  // ERROR_PROCESS_ABORTED
  scm.queryScript = {ReportedStatus(kStateStartPending, 0, 0, 30000),
                     ReportedStatus(kStateStartPending, 0, 1, 30000),
                     ReportedStatus(kStateStartPending, 0, 2, 30000),
                     ReportedStatus(kStateStopped, kProcessAborted, 0, 0)};
  EXPECT_EQ(tool.Start(), 0);
  EXPECT_EQ(clock.sleeps, (std::vector<uint32_t>{3000, 3000, 3000}));
  EXPECT_EQ(out.str(), "Service start pending.\n" + NotStarted(1, 1067, 0, 0));
}

}  // namespace
}  // namespace qv
