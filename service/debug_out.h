#pragma once

#include <string>

namespace qv {

// The text DebugOut sends: `format` with its one integer, or empty when the
// format is 1000 characters or longer (such a format is dropped). The result
// is at most 1023 characters.
std::string FormatDebugOut(const char* format, int value);

// Sends the formatted text to the debugger output (standard error).
void DebugOut(const char* format, int value);

}  // namespace qv
