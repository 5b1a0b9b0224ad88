#pragma once

#include <string>
#include <vector>

namespace qv {

// Starts `program` (looked up on PATH, no shell) with `arguments` and the
// process's environment, in a session of its own so that it outlives the
// caller and its terminal. The child is not waited for.
//
// Returns 0 once the child runs the program, or the error number of what
// failed (ENOENT when the program is nowhere on PATH).
//
// Threading: any thread.
int SpawnDetached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace qv
