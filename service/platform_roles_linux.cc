#include <iostream>
#include <memory>

#include "common/line_priority.h"
#include "platform/journal_stream.h"
#include "platform/program_folder.h"
#include "platform/service_manager.h"
#include "platform/status_notifier.h"
#include "platform/stop_signals.h"
#include "service/platform_roles.h"
#include "service/service_host.h"
#include "service/service_names.h"
#include "service/service_tool.h"
#include "service/systemd_service_control.h"
#include "service/systemd_service_dispatcher.h"
#include "service/worker_routine.h"

namespace qv {

int RunToolRole(Role role) {
  std::unique_ptr<ServiceManager> manager = MakeSystemdServiceManager(kSystemUnitFolder);
  SystemdServiceControl control(*manager);
  ServiceTool tool(control, std::cout);
  return tool.Run(role, CurrentDirectory());
}

int RunHostedRole(Role role) {
  // Before any thread prints: under systemd each warning and error line then
  // carries its priority for the journal.
  SetLinePriorities(StandardOutputIsJournal());
  // Before any thread exists, so that every thread inherits the blocked
  // stop signals and only the waiting thread receives them.
  StopSignals signals;
  std::unique_ptr<StatusNotifier> notifier = MakeSystemdStatusNotifier();
  SystemdServiceDispatcher dispatcher(*notifier, signals);
  ServiceHost host(dispatcher, [&notifier](ServiceState& state) {
    WorkerSetup setup;
    setup.notifier = notifier.get();
    return WorkerRoutine(state, setup);
  });
  return role == Role::kTest ? host.RunTest(signals) : host.RunDispatcher();
}

}  // namespace qv
