/*
 * Builds failure values, leaving the wording of an errno to ErrnoText, which Linux and Windows
 * define separately.
 */
#include "platform/platform_error.h"

#include <utility>

namespace qv {

PlatformError::PlatformError(Category category, int code, std::string text)
    : m_category(category), m_code(code), m_text(std::move(text)) {}

PlatformError PlatformError::FromErrno(int error, const std::string& doing) {
  std::string text = doing.empty() ? ErrnoText(error) : doing + ": " + ErrnoText(error);
  return PlatformError(Category::kSystem, error, std::move(text));
}

}  // namespace qv
