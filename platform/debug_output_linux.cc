/*
 * Sends text to standard error; an error is first joined with its caption, so both go out in one
 * WriteAll call.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <string>

#include "platform/write_all.h"

namespace qv {

const bool kDebugOutputIsStandardError = true;

void WriteDebugOutput(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void ShowErrorBox(std::string_view text, std::string_view caption) {
  std::string line;
  line.append(caption).append(": ").append(text).append("\n");
  WriteAll(STDERR_FILENO, line);
}

}  // namespace qv
