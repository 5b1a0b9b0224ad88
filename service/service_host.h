#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/service_control.h"
#include "platform/stop_signals.h"
#include "service/service_state.h"
#include "service/stop_event.h"

namespace qv {

// The service role and the foreground -test role around one worker routine.
//
// In the service role the dispatcher (the service control manager's, or
// systemd's: SystemdServiceDispatcher) runs ServiceMain on a thread of its
// own and delivers the controls to ServiceCtrlHandler. ServiceMain starts the
// worker, reports running once the worker has lived 1000 ms, waits for the
// stop event, stops the ProxyServer, sets the stop flag and reports stopped.
// Before the process leaves, the worker is joined, so its tear-down never
// races the exit.
//
// The parameters-changed control (systemd: SIGHUP, systemctl reload) is no
// stop: it reloads the settings (Reload).
//
// Threading: ServiceCtrlHandler runs on the dispatcher thread, ServiceMain on
// its own; they share the stop event, the dispatcher (whose reports are
// thread-safe) and `m_hasStatusHandle` (atomic). The worker shares only
// `m_state`.
class ServiceHost {
 public:
  using Routine = std::function<int(ServiceState&)>;

  ServiceHost(ServiceDispatcher& dispatcher, Routine workerRoutine);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Service role: 0 once ServiceMain has returned (also when no service
  // manager started the process, after the debugger line saying so).
  int RunDispatcher();
  // -test: the worker routine on the calling thread until a stop signal; 0.
  int RunTest(StopSignals& signals);

  void ServiceMain();
  void ServiceCtrlHandler(uint32_t control);
  // The parameters-changed control (systemctl reload, SIGHUP under -test):
  // tells the manager the service reloads, has the running ProxyServer read
  // its settings again, and reports it running. Only on the thread that
  // also delivers the stop, before it has: the ProxyServer is alive until
  // then.
  void Reload();
  void ReportStatus(uint32_t state, uint32_t exitCode, uint32_t checkPoint, uint32_t waitHint);
  // 0 when the worker still runs 1000 ms after its start, else -1.
  int StartWorker();
  // Waits for the worker thread to end, if one was started.
  void JoinWorker();

  ServiceState& State() { return m_state; }

 private:
  ServiceDispatcher& m_dispatcher;
  Routine m_routine;
  ServiceState m_state;
  StopEvent m_stopEvent;
  std::atomic<bool> m_hasStatusHandle{false};

  std::thread m_worker;  // started and joined by the owner's threads in turn
  std::mutex m_workerMutex;
  std::condition_variable m_workerEnded;
  bool m_workerDone = false;  // guarded by m_workerMutex
};

}  // namespace qv
