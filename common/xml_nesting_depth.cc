/*
 * Scans from one "<" to the next, tracking the current and the deepest level, and skips constructs
 * whose content could look like tags.
 */
#include "common/xml_nesting_depth.h"

#include <algorithm>
#include <cstddef>

namespace qv {

int XmlNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  std::size_t at = 0;
  auto skipPast = [&](std::string_view end) {
    const std::size_t found = text.find(end, at);
    // An unterminated construct moves the position to the end, which ends the scan.
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while (deepest <= limit && (at = text.find('<', at)) != std::string_view::npos) {
    const std::string_view rest = text.substr(at);
    // Comments and CDATA are tested before the general "<!", since they may contain ">"
    // themselves.
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
      skipPast(">");
    } else if (rest.starts_with("</")) {
      --depth;
      skipPast(">");
    } else {
      deepest = std::max(deepest, ++depth);
      char quote = '\0';
      char previous = '\0';
      for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (quote != '\0') {
          if (c == quote) quote = '\0';
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
        previous = c;
      }
      // In <a/> the last character before ">" is "/", but in <a x='/'> it is the quote, so that
      // element stays open.
      if (previous == '/') --depth;
      ++at;
    }
  }
  return deepest;
}

}  // namespace qv
