#include "net/logger.h"

#include <cstdio>

#include "common/critical_lock.h"
#include "common/line_priority.h"

namespace qv {
namespace {

// Serialises console lines of every logger in the process. Static storage:
// before its construction and after its destruction it lets callers through
// unlocked.
CriticalLock console_lock;

const char* FormatOf(int level) {
  switch (level) {
    case Logger::kWarning:
      return "Warning\t   : %s\n";
    case Logger::kError:
      return "Error      : %s\n";
    default:
      return "Information: %s\n";
  }
}

}  // namespace

bool Logger::Sync() {
  CriticalLock::Holder hold(console_lock);
  return true;
}

bool Logger::Write(int level, const char* text) {
  CriticalLock::Holder hold(console_lock);
  std::fputs(LinePrefix(level), stdout);
  std::printf(FormatOf(level), text != nullptr ? text : "");
  std::fflush(stdout);
  return true;
}

bool Logger::Log(int level, const char* text) { return Write(level, text); }

}  // namespace qv
