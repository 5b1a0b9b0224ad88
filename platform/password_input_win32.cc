// Password prompts on Windows: the console's input with echo turned off
// (its mode is put back afterwards, also when Ctrl-C ends the program
// meanwhile), or one line of standard input when that is no console.

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/password_input.h"
#include "platform/write_all.h"

namespace qv {
namespace {

// The console input and the mode to put back, for the control handler.
HANDLE g_console = INVALID_HANDLE_VALUE;
DWORD g_savedMode = 0;

BOOL WINAPI RestoreConsoleMode(DWORD) {
  if (g_console != INVALID_HANDLE_VALUE) ::SetConsoleMode(g_console, g_savedMode);
  return FALSE;  // the next handler (the default one: end the program) runs
}

std::string Cause(const char* call) {
  return std::string(call) + ": error " + std::to_string(::GetLastError());
}

// Appends the bytes of the C runtime descriptor `fd` to `line` up to "\n"
// or the end of input, keeping at most `maxBytes` + 1 of them (a "\r"
// before the "\n" is kept; the caller drops it). False with the cause on a
// read error.
bool ReadUntilLineEnd(int fd, std::size_t maxBytes, std::string* line, std::string* cause) {
  line->clear();
  line->reserve(maxBytes + 1);
  for (;;) {
    char byte = 0;
    const int got = ::_read(fd, &byte, 1);
    if (got < 0) {
      *cause = std::string("read: ") + std::strerror(errno);
      return false;
    }
    if (got == 0 || byte == '\n') return true;
    if (line->size() <= maxBytes) line->push_back(byte);
  }
}

class ConsolePasswordInput : public PasswordInput {
 public:
  bool IsTerminal() override {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
  }

  bool ReadHidden(const std::string& prompt, std::size_t maxBytes, std::string* line,
                  std::string* cause) override {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (!::GetConsoleMode(in, &saved)) {
      *cause = Cause("GetConsoleMode");
      return false;
    }
    g_savedMode = saved;
    g_console = in;
    ::SetConsoleCtrlHandler(RestoreConsoleMode, TRUE);
    bool read = false;
    if (!::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
      *cause = Cause("SetConsoleMode");
    } else {
      // Only once echo is off: what is typed as soon as the prompt shows
      // must not appear.
      WriteAll(2, prompt);
      read = ReadLine(maxBytes, line, cause);
      ::SetConsoleMode(in, saved);
    }
    ::SetConsoleCtrlHandler(RestoreConsoleMode, FALSE);
    g_console = INVALID_HANDLE_VALUE;
    // The Enter key was not echoed either.
    WriteAll(2, "\n");
    return read;
  }

  bool ReadLine(std::size_t maxBytes, std::string* line, std::string* cause) override {
    if (!ReadUntilLineEnd(0, maxBytes + 1, line, cause)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->size() > maxBytes + 1) line->pop_back();
    return true;
  }
};

}  // namespace

std::unique_ptr<PasswordInput> MakeStandardPasswordInput() {
  return std::make_unique<ConsolePasswordInput>();
}

}  // namespace qv
