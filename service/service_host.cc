#include "service/service_host.h"

#include <system_error>

#include "service/debug_out.h"
#include "service/proxy_server.h"
#include "service/service_names.h"
#include "service/service_status.h"

namespace qv {
namespace {

constexpr auto kWorkerGrace = std::chrono::milliseconds(1000);
constexpr auto kStopEventWait = std::chrono::milliseconds(1000);
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

}  // namespace

ServiceHost::ServiceHost(ServiceDispatcher& dispatcher, Routine workerRoutine)
    : m_dispatcher(dispatcher), m_routine(std::move(workerRoutine)) {}

ServiceHost::~ServiceHost() {
  // A worker still running here has been told nothing: tell it, then wait.
  m_state.stopFlag.store(1);
  JoinWorker();
}

int ServiceHost::RunDispatcher() {
  int error = m_dispatcher.Run(kServiceName, [this] { ServiceMain(); });
  if (error != 0) DebugOut(" [ QVR lbn proxy ] StartServiceCtrlDispatcher error=%d\n", error);
  JoinWorker();
  return 0;
}

int ServiceHost::RunTest(StopSignals& signals) {
  m_state.stopFlag.store(0);
  std::atomic<bool> workerReturned{false};
  std::thread watcher([&] {
    while (!workerReturned.load()) {
      const int signal = signals.Wait(kSignalPoll);
      if (signal == 0 || m_state.stopFlag.load() != 0) continue;
      if (StopSignals::IsReload(signal)) {
        Reload();
      } else {
        m_state.stopFlag.store(1);
      }
    }
  });
  m_routine(m_state);
  workerReturned.store(true);
  watcher.join();
  return 0;
}

void ServiceHost::ServiceMain() {
  int error = m_dispatcher.RegisterHandler(
      kServiceName, [this](uint32_t control) { ServiceCtrlHandler(control); });
  if (error != 0) {
    DebugOut(" [ QVR lbn proxy ] RegisterServiceCtrlHandler failed %d\n", error);
    return;
  }
  m_hasStatusHandle.store(true);
  if (StartWorker() != 0) {
    ReportStatus(kStateStopped, 0, 0, 0);
    return;
  }
  ReportStatus(kStateRunning, 0, 0, 0);
  while (!m_stopEvent.WaitFor(kStopEventWait)) {
  }
  ReportStatus(kStateStopPending, 0, 2, 20000);
  if (ProxyServer* proxy = m_state.proxyServer.load()) proxy->Stop();
  m_state.stopFlag.store(1);
  ReportStatus(kStateStopPending, 0, 10, 0);
  ReportStatus(kStateStopped, 0, 0, 0);
}

void ServiceHost::Reload() {
  ProxyServer* proxy = m_state.proxyServer.load();
  if (proxy == nullptr) return;
  if (m_hasStatusHandle.load()) m_dispatcher.ReportReloading();
  proxy->Reload();
  ReportStatus(kStateRunning, 0, 0, 0);
}

void ServiceHost::ServiceCtrlHandler(uint32_t control) {
  if (control == kControlStop || control == kControlShutdown) {
    ReportStatus(kStateStopPending, 0, 1, 20000);
    m_stopEvent.Signal();
  } else if (control == kControlParamChange) {
    Reload();
  } else {
    ReportStatus(kStateRunning, 0, 0, 0);
  }
}

void ServiceHost::ReportStatus(uint32_t state, uint32_t exitCode, uint32_t checkPoint,
                               uint32_t waitHint) {
  if (!m_hasStatusHandle.load()) return;
  m_dispatcher.SetStatus(ReportedStatus(state, exitCode, checkPoint, waitHint));
}

int ServiceHost::StartWorker() {
  if (m_worker.joinable()) return -1;  // one worker per process
  try {
    m_worker = std::thread([this] {
      m_routine(m_state);
      std::lock_guard<std::mutex> hold(m_workerMutex);
      m_workerDone = true;
      m_workerEnded.notify_all();
    });
  } catch (const std::system_error&) {
    return -1;
  }
  std::unique_lock<std::mutex> hold(m_workerMutex);
  // The predicate also catches a worker that finished before this wait began. One that returns
  // after 300 ms gives -1 right then; one still running after 1000 ms gives 0. The routine's own
  // result is ignored.
  bool ended = m_workerEnded.wait_for(hold, kWorkerGrace, [this] { return m_workerDone; });
  return ended ? -1 : 0;
}

void ServiceHost::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
}

}  // namespace qv
