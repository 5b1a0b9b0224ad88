/*
 * Maps the program's arguments to a role by searching a table of options, and prints the usage
 * text.
 */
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

}  // namespace

Role SelectRole(const std::vector<std::string>& arguments) {
  // The count decides before any text is looked at: "-install now" is two arguments and gives the
  // service role.
  if (arguments.size() != 1) return Role::kService;
  // The whole argument must match, so "-inst" falls through to usage.
  for (const auto& [name, role] : kOptions) {
    if (EqualsIgnoringCase(arguments.front(), name)) return role;
  }
  return Role::kUsage;
}

void PrintUsage(std::ostream& out) {
  Print(out, "Usage:QVR Proxy [Option]\n");
  Print(out, "Options:\n");
  Print(out, "\t-install    to install this service.\n");
  Print(out, "\t-uninstall  to install this service.\n");
  Print(out, "\t-start      to start QVR Proxy.\n");
  Print(out, "\t-stop\t\t  to stop QVR Proxy.\n");
}

}  // namespace qv
