#include "service/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/debug_output.h"
#include "service/proxy_server.h"
#include "service/service_status.h"
#include "service/systemd_service_dispatcher.h"
#include "testing/fake_service_control.h"
#include "testing/test_components.h"

namespace qv {
namespace {

// Records every report; Connect and Register fail with the given codes.
class RecordingNotifier : public StatusNotifier {
 public:
  int connectError = 0;
  int registerError = 0;

  int Connect() override { return connectError; }
  int Register() override { return registerError; }
  int Notify(const std::string& assignments) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_reports.push_back(assignments);
    return 0;
  }
  // Returns a copy, so the caller can compare it while other threads go on adding reports.
  std::vector<std::string> Reports() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_reports;
  }
  size_t Count() const { return Reports().size(); }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_reports;
};

const char* const kRunning = "READY=1\nSTATUS=Running (state 4, check point 0, wait hint 0 ms)";
// The 20000 ms hint appears a second time in microseconds: 20000 * 1000 = 20000000.
const char* const kStopControl =
    "STOPPING=1\nSTATUS=Stop pending (state 3, check point 1, wait hint 20000 ms)\n"
    "EXTEND_TIMEOUT_USEC=20000000";
const char* const kStopSeen =
    "STOPPING=1\nSTATUS=Stop pending (state 3, check point 2, wait hint 20000 ms)\n"
    "EXTEND_TIMEOUT_USEC=20000000";
// With a wait hint of 0 there is no timeout line.
const char* const kStopDone =
    "STOPPING=1\nSTATUS=Stop pending (state 3, check point 10, wait hint 0 ms)";
const char* const kStopped = "STATUS=Stopped (state 1, check point 0, wait hint 0 ms)";

// A worker that publishes a real ProxyServer and, once told to stop, checks
// that the server had been stopped before the flag was set.
struct ObservingWorker {
  std::atomic<bool> stoppedBeforeFlag{false};
  std::atomic<bool> started{false};

  int operator()(ServiceState& state) {
    ProxyServer proxy("/opt/q/", MakeTestComponents(), [] { return 0u; }, std::cout);
    // Publishes a pointer to a local object, so it is cleared below before the object goes out of
    // scope.
    state.proxyServer.store(&proxy);
    started.store(true);
    while (state.stopFlag.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.proxyServer.store(nullptr);
    // The flag has just been seen, so an Init that already returns -1 is taken as the sign that
    // Stop came first.
    stoppedBeforeFlag.store(proxy.Init() == -1);
    return 0;
  }
};

// The host on systemd's dispatcher, as the Linux program runs it.
class ServiceHostTest : public ::testing::Test {
 protected:
  RecordingNotifier notifier;
  StopSignals signals;
  SystemdServiceDispatcher dispatcher{notifier, signals};
};

// Waits for at least the given number of reports, looking every 2 ms.
void WaitForReports(const RecordingNotifier& notifier, size_t count) {
  while (notifier.Count() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(ServiceHostTest, StopControlGivesTheWholeStatusSequence) {
  ObservingWorker worker;
  ServiceHost host(dispatcher, [&](ServiceState& s) { return worker(s); });
  std::thread serviceMain([&] { host.ServiceMain(); });
  WaitForReports(notifier, 1);
  EXPECT_TRUE(worker.started.load());
  host.ServiceCtrlHandler(kControlStop);
  serviceMain.join();
  host.JoinWorker();
  EXPECT_EQ(notifier.Reports(),
            (std::vector<std::string>{kRunning, kStopControl, kStopSeen, kStopDone, kStopped}));
  EXPECT_TRUE(worker.stoppedBeforeFlag.load());
}

TEST_F(ServiceHostTest, ShutdownStopsLikeStop) {
  ObservingWorker worker;
  ServiceHost host(dispatcher, [&](ServiceState& s) { return worker(s); });
  std::thread serviceMain([&] { host.ServiceMain(); });
  WaitForReports(notifier, 1);
  host.ServiceCtrlHandler(kControlShutdown);
  serviceMain.join();
  EXPECT_EQ(notifier.Reports().back(), kStopped);
  EXPECT_EQ(notifier.Count(), 5u);
}

TEST_F(ServiceHostTest, OtherControlsReportRunning) {
  ObservingWorker worker;
  ServiceHost host(dispatcher, [&](ServiceState& s) { return worker(s); });
  std::thread serviceMain([&] { host.ServiceMain(); });
  WaitForReports(notifier, 1);
  for (uint32_t control : {kControlInterrogate, kControlPause, 128u}) {
    SCOPED_TRACE(control);
    size_t before = notifier.Count();
    host.ServiceCtrlHandler(control);
    ASSERT_EQ(notifier.Count(), before + 1);
    EXPECT_EQ(notifier.Reports().back(), kRunning);
  }
  host.ServiceCtrlHandler(kControlStop);
  serviceMain.join();
}

TEST_F(ServiceHostTest, AWorkerThatEndsWithinTheGraceTimeMeansStopped) {
  ServiceHost host(dispatcher, [](ServiceState&) { return -1; });
  host.ServiceMain();  // returns without waiting for a stop
  EXPECT_EQ(notifier.Reports(), std::vector<std::string>{kStopped});
}

TEST_F(ServiceHostTest, StartWorkerSucceedsOnlyForAWorkerThatLives) {
  ObservingWorker worker;
  ServiceHost host(dispatcher, [&](ServiceState& s) { return worker(s); });
  EXPECT_EQ(host.StartWorker(), 0);
  EXPECT_EQ(host.StartWorker(), -1);  // only one worker
  host.State().stopFlag.store(1);
  host.JoinWorker();
}

TEST_F(ServiceHostTest, NothingIsReportedBeforeRegistration) {
  ServiceHost host(dispatcher, [](ServiceState&) { return 0; });
  host.ReportStatus(kStateRunning, 0, 0, 0);
  host.ServiceCtrlHandler(kControlInterrogate);
  EXPECT_EQ(notifier.Count(), 0u);
}

TEST_F(ServiceHostTest, FailedRegistrationGoesToTheDebugOutputOnly) {
  notifier.registerError = 13;
  bool workerRan = false;
  ServiceHost host(dispatcher, [&](ServiceState&) { workerRan = true; return 0; });
  testing::internal::CaptureStderr();
  host.ServiceMain();
  const std::string debugOutput = testing::internal::GetCapturedStderr();
  if (kDebugOutputIsStandardError) {
    EXPECT_EQ(debugOutput, " [ QVR lbn proxy ] RegisterServiceCtrlHandler failed 13\n");
  }
  EXPECT_EQ(notifier.Count(), 0u);
  host.JoinWorker();
  EXPECT_FALSE(workerRan);
}

TEST_F(ServiceHostTest, NoServiceManagerMeansTheDispatcherLineAndExitZero) {
  notifier.connectError = 107;
  bool workerRan = false;
  ServiceHost host(dispatcher, [&](ServiceState&) { workerRan = true; return 0; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(host.RunDispatcher(), 0);
  const std::string debugOutput = testing::internal::GetCapturedStderr();
  if (kDebugOutputIsStandardError) {
    EXPECT_EQ(debugOutput, " [ QVR lbn proxy ] StartServiceCtrlDispatcher error=107\n");
  }
  EXPECT_EQ(notifier.Count(), 0u);
  EXPECT_FALSE(workerRan);
}

TEST_F(ServiceHostTest, TestRoleRunsTheWorkerOnTheCallingThread) {
  std::thread::id workerThread;
  ServiceHost host(dispatcher, [&](ServiceState& state) {
    workerThread = std::this_thread::get_id();
    EXPECT_EQ(state.stopFlag.load(), 0);
    return -1;  // as after a networking failure: the role still ends with 0
  });
  host.State().stopFlag.store(1);
  EXPECT_EQ(host.RunTest(signals), 0);
  EXPECT_EQ(workerThread, std::this_thread::get_id());
  EXPECT_EQ(notifier.Count(), 0u);
}

// The host on the service control manager's dispatcher, as on Windows.
TEST(ServiceHostScmTest, AStopFromTheControlHandlerEndsTheServiceWithItsStatusReports) {
  for (uint32_t control : {kControlStop, kControlShutdown}) {
    SCOPED_TRACE(control);
    FakeServiceDispatcher scm;
    ObservingWorker worker;
    ServiceHost host(scm, [&](ServiceState& s) { return worker(s); });
    int result = -2;
    std::thread dispatcherThread([&] { result = host.RunDispatcher(); });
    scm.WaitForReports(1);
    scm.Control(kControlInterrogate);
    scm.Control(control);
    dispatcherThread.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(scm.RunName(), "Qvrlbnsvr");
    EXPECT_EQ(scm.HandlerName(), "Qvrlbnsvr");
    EXPECT_EQ(scm.Reports(), (std::vector<ServiceStatus>{
                                 ReportedStatus(kStateRunning, 0, 0, 0), ReportedStatus(kStateRunning, 0, 0, 0),
                                 ReportedStatus(kStateStopPending, 0, 1, 20000),
                                 ReportedStatus(kStateStopPending, 0, 2, 20000),
                                 ReportedStatus(kStateStopPending, 0, 10, 0), ReportedStatus(kStateStopped, 0, 0, 0)}));
    // RunDispatcher joined the worker, which saw the server stopped first.
    EXPECT_TRUE(worker.stoppedBeforeFlag.load());
  }
}

TEST(ServiceHostScmTest, ManagerFailuresGoToTheDebugOutputOnly) {
  struct Case {
    const char* name;
    int runError;
    int registerError;
    const char* expected;
  };
  const Case cases[] = {
      // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: started from a console.
      {"no manager", 1063, 0, " [ QVR lbn proxy ] StartServiceCtrlDispatcher error=1063\n"},
      // ERROR_SERVICE_DOES_NOT_EXIST: the manager knows no such service.
      {"no handler", 0, 1060, " [ QVR lbn proxy ] RegisterServiceCtrlHandler failed 1060\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceDispatcher scm;
    scm.runError = c.runError;
    scm.registerError = c.registerError;
    bool workerRan = false;
    ServiceHost host(scm, [&](ServiceState&) { workerRan = true; return 0; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.RunDispatcher(), 0);
    const std::string debugOutput = testing::internal::GetCapturedStderr();
    if (kDebugOutputIsStandardError) {
      EXPECT_EQ(debugOutput, c.expected);
    }
    EXPECT_TRUE(scm.Reports().empty());
    EXPECT_FALSE(workerRan);
  }
}

}  // namespace
}  // namespace qv
