#include "service/service_host.h"

#include <system_error>

#include "service/debug_out.h"
#include "service/proxy_server.h"
#include "service/service_status.h"

namespace qv {
namespace {

constexpr auto kWorkerGrace = std::chrono::milliseconds(1000);
constexpr auto kStopEventWait = std::chrono::milliseconds(1000);
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

}  // namespace

ServiceHost::ServiceHost(StatusNotifier& notifier, Routine workerRoutine)
    : notifier_(notifier), routine_(std::move(workerRoutine)) {}

ServiceHost::~ServiceHost() {
  // A worker still running here has been told nothing: tell it, then wait.
  state_.stopFlag.store(1);
  JoinWorker();
}

int ServiceHost::RunDispatcher(StopSignals& signals) {
  int error = notifier_.Connect();
  if (error != 0) {
    DebugOut(" [ QVR lbn proxy ] StartServiceCtrlDispatcher error=%d\n", error);
    return 0;
  }
  std::atomic<bool> serviceMainDone{false};
  std::thread serviceMain([&] {
    ServiceMain();
    serviceMainDone.store(true);
  });
  bool stopDelivered = false;
  while (!serviceMainDone.load()) {
    // A second signal while stopping is not a new control: the stop is
    // already under way and its status reports must not go backwards.
    if (signals.Wait(kSignalPoll) != 0 && !stopDelivered) {
      stopDelivered = true;
      ServiceCtrlHandler(kControlStop);
    }
  }
  serviceMain.join();
  JoinWorker();
  return 0;
}

int ServiceHost::RunTest(StopSignals& signals) {
  state_.stopFlag.store(0);
  std::atomic<bool> workerReturned{false};
  std::thread watcher([&] {
    while (!workerReturned.load()) {
      if (signals.Wait(kSignalPoll) != 0) state_.stopFlag.store(1);
    }
  });
  routine_(state_);
  workerReturned.store(true);
  watcher.join();
  return 0;
}

void ServiceHost::ServiceMain() {
  int error = notifier_.Register();
  if (error != 0) {
    DebugOut(" [ QVR lbn proxy ] RegisterServiceCtrlHandler failed %d\n", error);
    return;
  }
  has_status_handle_.store(true);
  if (StartWorker() != 0) {
    ReportStatus(kStateStopped, 0, 0, 0);
    return;
  }
  ReportStatus(kStateRunning, 0, 0, 0);
  while (!stop_event_.WaitFor(kStopEventWait)) {
  }
  ReportStatus(kStateStopPending, 0, 2, 20000);
  if (ProxyServer* proxy = state_.proxyServer.load()) proxy->Stop();
  state_.stopFlag.store(1);
  ReportStatus(kStateStopPending, 0, 10, 0);
  ReportStatus(kStateStopped, 0, 0, 0);
}

void ServiceHost::ServiceCtrlHandler(uint32_t control) {
  if (control == kControlStop || control == kControlShutdown) {
    ReportStatus(kStateStopPending, 0, 1, 20000);
    stop_event_.Signal();
  } else {
    ReportStatus(kStateRunning, 0, 0, 0);
  }
}

void ServiceHost::ReportStatus(uint32_t state, uint32_t exitCode, uint32_t checkPoint,
                               uint32_t waitHint) {
  if (!has_status_handle_.load()) return;
  ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = ControlsAcceptedIn(state);
  status.win32ExitCode = exitCode;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  notifier_.Notify(StatusAssignments(status));
}

int ServiceHost::StartWorker() {
  if (worker_.joinable()) return -1;  // one worker per process
  try {
    worker_ = std::thread([this] {
      routine_(state_);
      std::lock_guard<std::mutex> hold(worker_mutex_);
      worker_done_ = true;
      worker_ended_.notify_all();
    });
  } catch (const std::system_error&) {
    return -1;
  }
  std::unique_lock<std::mutex> hold(worker_mutex_);
  bool ended = worker_ended_.wait_for(hold, kWorkerGrace, [this] { return worker_done_; });
  return ended ? -1 : 0;
}

void ServiceHost::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace qv
