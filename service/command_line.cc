#include "service/command_line.h"

#include <ostream>
#include <string_view>
#include <utility>

#include "service/console_print.h"

namespace qv {
namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::pair<const char*, Role> kOptions[] = {
    {"-install", Role::kInstall}, {"-uninstall", Role::kUninstall},
    {"-start", Role::kStart},     {"-stop", Role::kStop},
    {"-pause", Role::kPause},     {"-continue", Role::kContinue},
    {"-test", Role::kTest},
};

}  // namespace

Role SelectRole(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return Role::kService;
  for (const auto& [name, role] : kOptions) {
    if (SameIgnoringCase(arguments.front(), name)) return role;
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
