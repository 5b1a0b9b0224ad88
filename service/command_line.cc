#include "service/command_line.h"

#include <ostream>
#include <string_view>
#include <utility>

#include "common/equals_ignoring_case.h"
#include "service/console_print.h"

namespace qv {
namespace {

constexpr std::pair<const char*, Role> kOptions[] = {
    {"-install", Role::kInstall}, {"-uninstall", Role::kUninstall},
    {"-start", Role::kStart},     {"-stop", Role::kStop},
    {"-pause", Role::kPause},     {"-continue", Role::kContinue},
    {"-test", Role::kTest},
};

// The account options with how many arguments each takes, itself included.
struct AccountOption {
  const char* name;
  Role role;
  std::size_t arguments;
};
constexpr AccountOption kAccountOptions[] = {
    {"-adduser", Role::kAddUser, 2},
    {"-passwd", Role::kChangePassword, 2},
    {"-deluser", Role::kDeleteUser, 2},
    {"-listusers", Role::kListUsers, 1},
};

}  // namespace

Command ParseCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {};
  for (const AccountOption& option : kAccountOptions) {
    if (!EqualsIgnoringCase(arguments.front(), option.name)) continue;
    if (arguments.size() != option.arguments) return {Role::kUsage, {}};
    return {option.role, option.arguments == 2 ? arguments[1] : std::string()};
  }
  if (arguments.size() != 1) return {};
  for (const auto& [name, role] : kOptions) {
    if (EqualsIgnoringCase(arguments.front(), name)) return {role, {}};
  }
  return {Role::kUsage, {}};
}

void PrintUsage(std::ostream& out) {
  Print(out, "Usage:QVR Proxy [Option]\n");
  Print(out, "Options:\n");
  Print(out, "\t-install    to install this service.\n");
  Print(out, "\t-uninstall  to install this service.\n");
  Print(out, "\t-start      to start QVR Proxy.\n");
  Print(out, "\t-stop\t\t  to stop QVR Proxy.\n");
  Print(out, "\t-adduser NAME  to add a console user.\n");
  Print(out, "\t-passwd NAME   to change a console user's password.\n");
  Print(out, "\t-deluser NAME  to delete a console user.\n");
  Print(out, "\t-listusers     to list the console users.\n");
}

}  // namespace qv
