#pragma once

#include <string>

namespace qv {

// The systemd unit of the service, starting the program at `binaryPath`.
// The path is written as one quoted word; false (and no text) when it is not
// absolute or holds a byte that systemd would not take literally in the name
// of an executable (control characters, "$", quotes, backslash), so that no
// path can add lines, words or expansions to the unit.
bool UnitFileText(const std::string& binaryPath, std::string& text);

}  // namespace qv
