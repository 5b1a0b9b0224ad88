#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace qv {

// What the program was asked to do.
enum class Role { kService, kInstall, kUninstall, kStart, kStop, kPause, kContinue, kTest, kUsage };

// Exactly one argument selects a tool command, compared without regard to
// ASCII letter case; anything else there is a usage error. No argument, or
// two or more, is the service role. `arguments` excludes the program name.
Role SelectRole(const std::vector<std::string>& arguments);

void PrintUsage(std::ostream& out);

}  // namespace qv
