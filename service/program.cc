#include "service/program.h"

#include <iostream>

#include "console/argon2id_hasher.h"
#include "console/user_accounts_file.h"
#include "platform/file_system.h"
#include "platform/password_input.h"
#include "platform/program_folder.h"
#include "service/account_tool.h"
#include "service/command_line.h"
#include "service/platform_roles.h"

namespace qv {
namespace {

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

}  // namespace

int RunProgram(const std::vector<std::string>& arguments) {
  const Command command = ParseCommandLine(arguments);
  switch (command.role) {
    case Role::kUsage:
      PrintUsage(std::cout);
      return -1;
    case Role::kService:
    case Role::kTest:
      return RunHostedRole(command.role);
    case Role::kAddUser:
    case Role::kChangePassword:
    case Role::kDeleteUser:
    case Role::kListUsers:
      return RunAccountTool(command);
    default:
      return RunToolRole(command.role);
  }
}

}  // namespace qv
