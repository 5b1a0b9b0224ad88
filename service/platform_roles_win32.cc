#include <iostream>
#include <memory>

#include "platform/stop_signals.h"
#include "service/console_print.h"
#include "service/platform_roles.h"
#include "service/service_host.h"
#include "service/worker_routine.h"

namespace qv {
namespace {

// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: no service control manager
// started this process.
constexpr int kNoServiceController = 1063;

// Until the service control manager is wired: no manager to report to.
class NoStatusNotifier : public StatusNotifier {
 public:
  int Connect() override { return kNoServiceController; }
  int Register() override { return kNoServiceController; }
  int Notify(const std::string&) override { return kNoServiceController; }
};

}  // namespace

int RunToolRole(Role) {
  Print(std::cout, "%s", "OpenSCManager");
  return -1;
}

int RunHostedRole(Role role) {
  StopSignals signals;
  NoStatusNotifier notifier;
  ServiceHost host(notifier, [](ServiceState& state) { return WorkerRoutine(state); });
  return role == Role::kTest ? host.RunTest(signals) : host.RunDispatcher(signals);
}

}  // namespace qv
