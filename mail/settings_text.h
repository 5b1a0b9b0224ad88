#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qv {

// The text of a fixed-width settings field: up to its NUL, never past the
// field even when the NUL is missing.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return {field, strnlen(field, N)};
}

}  // namespace qv
