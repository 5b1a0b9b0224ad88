/*
 * Formats one integer into a fixed buffer and sends the result, if there is any, to the debugger
 * output.
 */
#include "service/debug_out.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/debug_output.h"

namespace qv {

std::string FormatDebugOut(const char* format, int value) {
  if (format == nullptr || std::strlen(format) >= 1000) return std::string();
  char buffer[1024];
  int length = std::snprintf(buffer, sizeof buffer, format, value);
  if (length < 0) return std::string();
  // snprintf returns the full length even when it cuts the text: for 1030 characters only the 1023
  // stored ones are taken.
  return std::string(buffer, std::min(static_cast<size_t>(length), sizeof buffer - 1));
}

void DebugOut(const char* format, int value) {
  std::string text = FormatDebugOut(format, value);
  if (!text.empty()) WriteDebugOutput(text);
}

}  // namespace qv
