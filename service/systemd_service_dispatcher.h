#pragma once

#include <mutex>
#include <string>

#include "platform/service_control.h"
#include "platform/status_notifier.h"
#include "platform/stop_signals.h"

namespace qv {

// The service control dispatcher on systemd: the calling thread waits for
// the stop signals while the service main routine runs on a thread of its
// own, and turns the first SIGTERM or SIGINT into the stop control and
// SIGHUP into the parameters-changed control (a reload). Status reports go
// to the notification socket (StatusAssignments).
//
// A signal that comes before the handler is registered waits for it. A
// signal after the stop control is no new control: the stop is already
// under way and its status reports must not go backwards.
//
// Threading: Run on the thread that made `signals`; RegisterHandler and the
// reports from any thread.
class SystemdServiceDispatcher : public ServiceDispatcher {
 public:
  SystemdServiceDispatcher(StatusNotifier& notifier, StopSignals& signals);

  int Run(const std::string& name, const ServiceMain& serviceMain) override;
  int RegisterHandler(const std::string& name, const Handler& handler) override;
  int SetStatus(const ServiceStatus& status) override;
  int ReportReloading() override;

 private:
  // Delivers `control` when a handler is registered; false when none is yet.
  bool Deliver(uint32_t control);

  StatusNotifier& m_notifier;
  StopSignals& m_signals;
  std::mutex m_mutex;
  Handler m_handler;  // guarded by m_mutex; empty until registered
};

}  // namespace qv
