/*
 * Connects the command-line roles to the Windows service manager: tool roles carry out one command
 * against it, while hosted roles run the worker routine in the foreground or under the service
 * dispatcher.
 */
#include <iostream>
#include <memory>

#include "platform/program_folder.h"
#include "platform/service_control.h"
#include "platform/stop_signals.h"
#include "service/platform_roles.h"
#include "service/service_host.h"
#include "service/service_names.h"
#include "service/service_tool.h"
#include "service/worker_routine.h"

namespace qv {

int RunToolRole(Role role) {
  std::unique_ptr<ServiceControlManager> manager = MakeWindowsServiceControlManager();
  ServiceTool tool(*manager, std::cout, ServiceTool::SystemClock(), kWindowsExecutableName);
  return tool.Run(role, CurrentDirectory());
}

int RunHostedRole(Role role) {
  // Ctrl-C under -test; the service's stop comes from its control handler.
  StopSignals signals;
  // Created before the host that uses it, and so destroyed after it.
  std::unique_ptr<ServiceDispatcher> dispatcher = MakeWindowsServiceDispatcher();
  ServiceHost host(*dispatcher, [](ServiceState& state) { return WorkerRoutine(state); });
  return role == Role::kTest ? host.RunTest(signals) : host.RunDispatcher();
}

}  // namespace qv
