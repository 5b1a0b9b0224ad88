#include "common/console_line.h"

#include <ostream>

namespace qv {
namespace {

CriticalLock console_lock;

}  // namespace

CriticalLock& ConsoleLock() { return console_lock; }

void WriteConsoleText(std::ostream& out, std::string_view text) {
  CriticalLock::Holder hold(console_lock);
  out << text;
  out.flush();
}

}  // namespace qv
