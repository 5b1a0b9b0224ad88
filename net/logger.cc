#include "net/logger.h"

#include <cstdio>

#include "common/console_line.h"
#include "common/line_priority.h"

namespace qv {
namespace {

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
  CriticalLock::Holder hold(ConsoleLock());
  return true;
}

bool Logger::Write(int level, const char* text) {
  CriticalLock::Holder hold(ConsoleLock());
  std::fputs(LinePrefix(level), stdout);
  std::printf(FormatOf(level), text != nullptr ? text : "");
  std::fflush(stdout);
  return true;
}

bool Logger::Log(int level, const char* text) { return Write(level, text); }

}  // namespace qv
