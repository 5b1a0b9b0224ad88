// The C library's texts for errno values (GNU strerror_r).

#include "platform/platform_error.h"

#include <cstring>

namespace qv {

std::string ErrnoText(int error) {
  char scratch[128] = "";
  // The GNU strerror_r returns the text, which need not be in `scratch`.
  const char* text = ::strerror_r(error, scratch, sizeof scratch);
  if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
    return "error " + std::to_string(error);
  }
  return text;
}

}  // namespace qv
