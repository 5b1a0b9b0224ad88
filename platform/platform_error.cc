/*
 * Turns errno values into errors with readable text. FromErrno puts the caller's words before what
 * ErrnoText returns and keeps the number as the code.
 */
#include "platform/platform_error.h"

#include <cstring>
#include <utility>

namespace qv {

PlatformError::PlatformError(Category category, int code, std::string text)
    : m_category(category), m_code(code), m_text(std::move(text)) {}

PlatformError PlatformError::FromErrno(int error, const std::string& doing) {
  std::string text = doing.empty() ? ErrnoText(error) : doing + ": " + ErrnoText(error);
  return PlatformError(Category::kSystem, error, std::move(text));
}

std::string ErrnoText(int error) {
  char scratch[128] = "";
  // The GNU strerror_r returns the text, which need not be in `scratch`.
  const char* text = ::strerror_r(error, scratch, sizeof scratch);
  // The library words unknown values itself, as in "Unknown error 123456"; matching those 13
  // characters turns that into "error 123456".
  if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
    return "error " + std::to_string(error);
  }
  return text;
}

}  // namespace qv
