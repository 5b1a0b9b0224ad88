/*
 * Puts debug text and captioned error lines on standard error through one shared write loop.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qv {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // An error other than an interrupt drops the rest of the text, and the caller is not told.
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void WriteDebugOutput(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void ShowErrorBox(std::string_view text, std::string_view caption) {
  std::string line;
  line.append(caption).append(": ").append(text).append("\n");
  WriteAll(STDERR_FILENO, line);
}

}  // namespace qv
