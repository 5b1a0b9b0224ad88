#pragma once

#include <string_view>

namespace qv {

// Where a service writes what a debugger or a desktop would show: standard
// error, which systemd puts into the journal.
//
// Threading: any thread; each call is one write.
void WriteDebugOutput(std::string_view text);

// Whether both of these write to standard error, where a test can read
// them: on Linux. Windows has the debugger's output and a message box.
extern const bool kDebugOutputIsStandardError;

// An error the user must see: "<caption>: <text>" as one line on standard
// error.
void ShowErrorBox(std::string_view text, std::string_view caption);

}  // namespace qv
