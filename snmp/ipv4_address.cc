/*
 * Converts between four address bytes and dotted decimal text; the parser goes through the text
 * once, with a single index.
 */
#include "snmp/ipv4_address.h"

namespace qv {

std::string Ipv4Address::ToText() const {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(bytes[i]);
  }
  return text;
}

std::optional<Ipv4Address> ParseIpv4Address(std::string_view text) {
  Ipv4Address address;
  size_t at = 0;
  for (size_t part = 0; part < address.bytes.size(); ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    unsigned value = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Stopping at a fourth digit keeps `value` at 999 or below, so it cannot overflow; "0001" is
      // refused here although its value would fit.
      if (++digits > 3) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address.bytes[part] = static_cast<uint8_t>(value);
  }
  // Anything left after the fourth part, such as ":162", refuses the whole text.
  if (at != text.size()) return std::nullopt;
  return address;
}

}  // namespace qv
