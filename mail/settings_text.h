#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace qv {

// The text of a fixed-width settings field: up to its NUL, never past the
// field even when the NUL is missing.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

// A wait in microseconds as the words of a cause say it: "10 s", "0.3 s".
inline std::string WaitText(int microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", microseconds / 1e6);
  return text;
}

}  // namespace qv
