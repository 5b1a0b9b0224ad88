/*
 * Copies the bytes, writing an LF for each CR and skipping an LF that follows it, then appends the
 * padding.
 */
#include "common/xml_parse_text.h"

namespace qv {

std::string XmlParseText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + kXmlParsePadding);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r') {
      text += bytes[i];
      continue;
    }
    text += '\n';
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
  }
  text.append(kXmlParsePadding, '\0');
  return text;
}

}  // namespace qv
