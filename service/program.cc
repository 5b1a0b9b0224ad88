#include "service/program.h"

#include <iostream>

#include "common/line_priority.h"
#include "console/argon2id_hasher.h"
#include "console/user_accounts_file.h"
#include "platform/file_system.h"
#include "platform/journal_stream.h"
#include "platform/password_input.h"
#include "platform/program_folder.h"
#include "platform/service_manager.h"
#include "platform/status_notifier.h"
#include "platform/stop_signals.h"
#include "service/account_tool.h"
#include "service/command_line.h"
#include "service/service_host.h"
#include "service/service_names.h"
#include "service/service_status.h"
#include "service/service_tool.h"
#include "service/worker_routine.h"

namespace qv {
namespace {

int RunTool(Role role) {
  std::unique_ptr<ServiceManager> manager = MakeSystemdServiceManager(kSystemUnitFolder);
  ServiceTool tool(*manager, std::cout);
  switch (role) {
    case Role::kInstall: return tool.Install(CurrentDirectory());
    case Role::kUninstall: return tool.Uninstall();
    case Role::kStart: return tool.Start();
    case Role::kStop: return tool.Control(kControlStop);
    case Role::kPause: return tool.Control(kControlPause);
    case Role::kContinue: return tool.Control(kControlContinue);
    default: return -1;
  }
}

// The account commands work on the accounts file beside the program, as
// the service does: in the package's layout a link there leads to the
// service's own.
int RunAccountTool(const Command& command) {
  const std::string folder = ProgramFolder();
  if (folder.empty()) {
    std::cerr << "The program's folder cannot be found (/proc/self/exe).\n";
    return 1;
  }
  Argon2idHasher hasher = Argon2idHasher::Interactive();
  UserAccountsFile accounts(DefaultFileSystem(), UserAccountsFile::PathIn(folder), hasher,
                            std::cerr);
  std::unique_ptr<PasswordInput> input = MakeStandardPasswordInput();
  AccountTool tool(accounts, *input, std::cout, std::cerr);
  switch (command.role) {
    case Role::kAddUser: return tool.Add(command.userName);
    case Role::kChangePassword: return tool.ChangePassword(command.userName);
    case Role::kDeleteUser: return tool.Delete(command.userName);
    default: return tool.List();
  }
}

int RunHosted(Role role) {
  // Before any thread prints: under systemd each warning and error line then
  // carries its priority for the journal.
  SetLinePriorities(StandardOutputIsJournal());
  // Before any thread exists, so that every thread inherits the blocked
  // stop signals and only the waiting thread receives them.
  StopSignals signals;
  std::unique_ptr<StatusNotifier> notifier = MakeSystemdStatusNotifier();
  ServiceHost host(*notifier, [&notifier](ServiceState& state) {
    WorkerSetup setup;
    setup.notifier = notifier.get();
    return WorkerRoutine(state, setup);
  });
  return role == Role::kTest ? host.RunTest(signals) : host.RunDispatcher(signals);
}

}  // namespace

int RunProgram(const std::vector<std::string>& arguments) {
  const Command command = ParseCommandLine(arguments);
  switch (command.role) {
    case Role::kUsage:
      PrintUsage(std::cout);
      return -1;
    case Role::kService:
    case Role::kTest:
      return RunHosted(command.role);
    case Role::kAddUser:
    case Role::kChangePassword:
    case Role::kDeleteUser:
    case Role::kListUsers:
      return RunAccountTool(command);
    default:
      return RunTool(command.role);
  }
}

}  // namespace qv
