/*
 * Copies the body in one pass, mending line ends and doubling leading dots.
 */
#include "mail/mail_body.h"

namespace qv {

std::string DotStuffBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 16 + 2);
  bool atLineStart = true;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (atLineStart && c == '.') out.push_back('.');
    atLineStart = false;
    if (c == '\n') {
      // Looks back in the input, so an existing CR LF passes unchanged.
      if (i == 0 || body[i - 1] != '\r') out.push_back('\r');
      atLineStart = true;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace qv
