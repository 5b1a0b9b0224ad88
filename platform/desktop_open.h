#pragma once

#include <string>

namespace qv {

// Hands `url` to the desktop to open in the user's browser, and does not
// wait for it: on Linux xdg-open, started without a shell in a session of
// its own; on Windows the shell's "open" (ShellExecute). 0 once it is
// handed on, else an error number (ENOENT when there is no opener).
//
// Threading: any thread.
int OpenWithDesktop(const std::string& url);

}  // namespace qv
