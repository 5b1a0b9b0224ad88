#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

// What the program was asked to do.
enum class Role {
  kService,
  kInstall,
  kUninstall,
  kStart,
  kStop,
  kPause,
  kContinue,
  kTest,
  kAddUser,
  kChangePassword,
  kDeleteUser,
  kListUsers,
  kUsage,
};

// The role, and the user name the account commands act on.
struct Command {
  Role role = Role::kService;
  std::string userName;
};

// The options are compared without regard to ASCII letter case. An
// account option (-adduser NAME, -passwd NAME, -deluser NAME, -listusers)
// takes its arguments, and a wrong number of them is a usage error. Any
// other tool command is exactly one argument; anything else there is a
// usage error. No argument, or two or more that do not begin with an
// account option, is the service role. `arguments` excludes the program
// name.
Command ParseCommandLine(const std::vector<std::string>& arguments);

void PrintUsage(std::ostream& out);

}  // namespace qv
