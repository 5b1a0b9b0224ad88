#include "service/systemd_service_dispatcher.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "service/service_status.h"

namespace qv {
namespace {

constexpr auto kSignalPoll = std::chrono::milliseconds(100);

}  // namespace

SystemdServiceDispatcher::SystemdServiceDispatcher(StatusNotifier& notifier, StopSignals& signals)
    : m_notifier(notifier), m_signals(signals) {}

int SystemdServiceDispatcher::Run(const std::string&, const ServiceMain& serviceMain) {
  int error = m_notifier.Connect();
  if (error != 0) return error;
  std::atomic<bool> serviceMainDone{false};
  std::thread serviceThread([&] {
    serviceMain();
    serviceMainDone.store(true);
  });
  bool stopPending = false;
  bool stopDelivered = false;
  while (!serviceMainDone.load()) {
    const int signal = m_signals.Wait(kSignalPoll);
    if (stopDelivered) continue;
    if (signal != 0 && StopSignals::IsReload(signal)) {
      if (!stopPending) Deliver(kControlParamChange);
    } else if (signal != 0) {
      stopPending = true;
    }
    if (stopPending) stopDelivered = Deliver(kControlStop);
  }
  serviceThread.join();
  return 0;
}

bool SystemdServiceDispatcher::Deliver(uint32_t control) {
  Handler handler;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    handler = m_handler;
  }
  if (!handler) return false;
  handler(control);
  return true;
}

int SystemdServiceDispatcher::RegisterHandler(const std::string&, const Handler& handler) {
  int error = m_notifier.Register();
  if (error != 0) return error;
  std::lock_guard<std::mutex> hold(m_mutex);
  m_handler = handler;
  return 0;
}

int SystemdServiceDispatcher::SetStatus(const ServiceStatus& status) {
  return m_notifier.Notify(StatusAssignments(status));
}

int SystemdServiceDispatcher::ReportReloading() {
  return m_notifier.Notify("RELOADING=1\nSTATUS=Reloading the settings");
}

}  // namespace qv
