#pragma once

#include <iosfwd>
#include <string_view>

#include "common/critical_lock.h"

namespace qv {

// The process-wide console lock: every line that goes to the console (the
// Logger's and the lines written straight to an output stream) is written
// whole under it, so that lines of different threads never interleave. It is
// taken last in every lock order. Static storage: before its construction and
// after its destruction it lets callers through unlocked.
CriticalLock& ConsoleLock();

// Writes `text` (one or more whole lines, line ends included) to `out` and
// flushes it, under the console lock.
// Threading: any thread.
void WriteConsoleText(std::ostream& out, std::string_view text);

}  // namespace qv
