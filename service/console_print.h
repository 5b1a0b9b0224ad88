#pragma once

#include <iosfwd>
#include <string>

namespace qv {

// printf-style formatting of any length into a text. Only literal formats
// are passed: every outside text travels as a "%s" argument.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted text to `out` and flushes it at once, so that a
// reader on a pipe sees each line as it happens.
void Print(std::ostream& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qv
