#pragma once

#include <string>
#include <vector>

namespace qv {

// The whole program: picks the role from the arguments (program name
// excluded) and runs it; the result is the process exit code.
int RunProgram(const std::vector<std::string>& arguments);

}  // namespace qv
