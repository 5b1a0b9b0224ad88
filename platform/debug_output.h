#pragma once

#include <string_view>

namespace qv {

// Where a service writes what a debugger or a desktop would show: standard
// error, which systemd puts into the journal.
//
// Threading: any thread; each call is one write.
void WriteDebugOutput(std::string_view text);

// An error the user must see: "<caption>: <text>" as one line on standard
// error.
void ShowErrorBox(std::string_view text, std::string_view caption);

}  // namespace qv
