#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/password_input.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace qv {
namespace {

// The signals that end the program while it reads with echo off; their
// handler puts the terminal back first.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal and the settings to put back, for the handler.
volatile sig_atomic_t g_terminal = -1;
termios g_saved{};

extern "C" void RestoreTerminalAndEnd(int signal) {
  if (g_terminal >= 0) ::tcsetattr(g_terminal, TCSANOW, &g_saved);
  ::signal(signal, SIG_DFL);
  ::raise(signal);  // delivered with the default action once this returns
}

std::string Cause(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Appends the bytes of `fd` to `line` up to "\n" or the end of input,
// keeping at most `maxBytes` + 1 of them. False with the cause on a read
// error.
bool ReadUntilLineEnd(int fd, std::size_t maxBytes, std::string* line, std::string* cause) {
  line->clear();
  line->reserve(maxBytes + 1);
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *cause = Cause("read");
      return false;
    }
    if (got == 0 || byte == '\n') return true;
    if (line->size() <= maxBytes) line->push_back(byte);
  }
}

// Installs the restoring handler for the ending signals, and puts the
// previous handlers back when it goes.
class RestoreOnSignal {
 public:
  RestoreOnSignal(int terminal, const termios& saved) {
    g_saved = saved;
    g_terminal = terminal;
    struct sigaction action {};
    action.sa_handler = RestoreTerminalAndEnd;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &m_previous[i]);
    }
  }
  ~RestoreOnSignal() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &m_previous[i], nullptr);
    }
    g_terminal = -1;
  }
  RestoreOnSignal(const RestoreOnSignal&) = delete;
  RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;

 private:
  struct sigaction m_previous[std::size(kEndingSignals)] {};
};

class StandardPasswordInput : public PasswordInput {
 public:
  bool IsTerminal() override { return ::isatty(STDIN_FILENO) == 1; }

  bool ReadHidden(const std::string& prompt, std::size_t maxBytes, std::string* line,
                  std::string* cause) override {
    // The controlling terminal, as standard input may be open read-only;
    // without one, standard input and standard error.
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int in = tty.Valid() ? tty.Get() : STDIN_FILENO;
    const int out = tty.Valid() ? tty.Get() : STDERR_FILENO;
    termios saved{};
    if (::tcgetattr(in, &saved) != 0) {
      *cause = Cause("tcgetattr");
      return false;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    bool read = false;
    {
      // The echo goes off before the prompt shows, so that nothing typed
      // after it is echoed; and no change of the settings discards input,
      // so that both lines of a pasted password and its repetition arrive.
      RestoreOnSignal restore(in, saved);
      if (::tcsetattr(in, TCSANOW, &quiet) != 0) {
        *cause = Cause("tcsetattr");
        return false;
      }
      WriteAll(out, prompt);
      read = ReadUntilLineEnd(in, maxBytes, line, cause);
      ::tcsetattr(in, TCSANOW, &saved);
    }
    // The Enter key was not echoed either.
    WriteAll(out, "\n");
    return read;
  }

  bool ReadLine(std::size_t maxBytes, std::string* line, std::string* cause) override {
    if (!ReadUntilLineEnd(STDIN_FILENO, maxBytes + 1, line, cause)) return false;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    if (line->size() > maxBytes + 1) line->pop_back();
    return true;
  }
};

}  // namespace

std::unique_ptr<PasswordInput> MakeStandardPasswordInput() {
  return std::make_unique<StandardPasswordInput>();
}

}  // namespace qv
