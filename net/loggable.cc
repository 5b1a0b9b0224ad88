/*
 * Formats a message into a stack buffer and passes it to the sink in use.
 */
#include "net/loggable.h"

#include <cstdarg>
#include <cstdio>

namespace qv {

void Loggable::Log(int level, const char* format, ...) const {
  // Loaded once, so a concurrent SetLogger cannot change the pointer between the null check and
  // the call.
  Logger* sink = CurrentLogger();
  if (sink == nullptr) return;
  char text[1024];
  text[0] = '\0';
  if (format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
  }
  sink->Log(level, text);
}

}  // namespace qv
