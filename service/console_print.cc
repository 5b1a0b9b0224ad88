/*
 * Formats in two passes, one to measure and one to write, so that no text is cut to a fixed
 * buffer.
 */
#include "service/console_print.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>

namespace qv {
namespace {

std::string FormatList(const char* format, va_list arguments) {
  va_list measure;
  // A va_list is used up by one vsnprintf call, so the measuring pass works on a copy.
  va_copy(measure, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  // The extra byte takes the terminator, which the resize removes: "%d" with 42 measures 2, writes
  // 3 bytes and keeps 2.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

std::string FormatText(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatList(format, arguments);
  va_end(arguments);
  return text;
}

void Print(std::ostream& out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = FormatList(format, arguments);
  va_end(arguments);
  out << text << std::flush;
}

}  // namespace qv
