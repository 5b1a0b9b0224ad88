/*
 * Looks up one field in a URL-encoded form and decodes its value, and escapes text for HTML.
 * FindFormField splits at '&' and '=' before decoding, so an escaped %26 or %3D in a value does
 * not split it.
 */
#include "emulator/form_fields.h"

#include "common/hex_to_int.h"

namespace qv {
namespace {

std::optional<std::string> DecodeFormValue(std::string_view raw) {
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      value += ' ';
    } else if (c != '%') {
      value += c;
    } else {
      // Both digits must be there: "%41" becomes 4 * 16 + 1 = 65, 'A', while a text ending in "%4"
      // is malformed.
      if (i + 2 >= raw.size()) return std::nullopt;
      int high = HexDigitValue(raw[i + 1]);
      int low = HexDigitValue(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      value += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return value;
}

}  // namespace

std::optional<std::string> FindFormField(std::string_view form,
                                         std::string_view name) {
  while (!form.empty()) {
    size_t end = form.find('&');
    std::string_view pair = form.substr(0, end);
    size_t equals = pair.find('=');
    // Names are compared undecoded and the first match decides, even if its value is malformed. A
    // field without '=' has an empty value.
    if (pair.substr(0, equals) == name) {
      return DecodeFormValue(equals == std::string_view::npos
                                 ? std::string_view()
                                 : pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    form.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qv
