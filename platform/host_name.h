#pragma once

#include <optional>
#include <string>

namespace qv {

// The machine's own host name (at most 127 bytes), or nothing when the
// system does not give one.
// Threading: any thread.
std::optional<std::string> GetHostName();

}  // namespace qv
