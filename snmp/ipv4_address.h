#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A numeric IPv4 address, as the trap destinations take it.
struct Ipv4Address {
  std::array<uint8_t, 4> bytes{};

  // "a.b.c.d" in plain decimal.
  std::string ToText() const;
  bool operator==(const Ipv4Address&) const = default;
};

// Reads "a.b.c.d": exactly four parts of one to three decimal digits, each
// 0 to 255, separated by single dots, nothing before or after. Host names
// are not accepted: resolving one could block the caller for seconds, and
// the callers hold the notifier's lock. Leading zeros are decimal ("010" is
// 10). Nothing else (signs, blanks, trailing text) is accepted.
std::optional<Ipv4Address> ParseIpv4Address(std::string_view text);

}  // namespace qv
