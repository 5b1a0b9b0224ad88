#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qv {

// Where the tool commands read a new password: typed at the terminal
// without echo, or one line of standard input when that is no terminal
// (scripts).
//
// Both reads append to `line` within the room it is given (it is reserved
// first), so that the password is never copied into memory that is freed
// unwiped; the caller wipes `line`. At most `maxBytes` + 1 bytes are kept:
// a longer line is cut there, so the caller sees that it was too long. The
// line end ("\n", or "\r\n" on standard input) is not kept. False, with the
// cause (the call and the system's reason), when nothing could be read.
//
// Threading: one caller at a time (it owns the terminal while it reads).
class PasswordInput {
 public:
  virtual ~PasswordInput() = default;

  // Whether standard input is a terminal.
  virtual bool IsTerminal() = 0;

  // Shows `prompt` on the terminal and reads one line with echo off; the
  // terminal's settings are put back afterwards, also when a signal ends
  // the program meanwhile.
  virtual bool ReadHidden(const std::string& prompt, std::size_t maxBytes, std::string* line,
                          std::string* cause) = 0;

  // Reads one line of standard input (up to its end when it has no line
  // end).
  virtual bool ReadLine(std::size_t maxBytes, std::string* line, std::string* cause) = 0;
};

// The process's terminal and standard input.
std::unique_ptr<PasswordInput> MakeStandardPasswordInput();

}  // namespace qv
