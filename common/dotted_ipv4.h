#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// IPv4 addresses in dotted-decimal text, for settings that name an address
// of the machine itself.
//
// Threading: plain functions without state; any thread.

// The address (host byte order) of "a.b.c.d": exactly four parts of one to
// three decimal digits, each 0 to 255, separated by single dots, nothing
// before or after. A part with a leading zero ("010") is refused rather
// than guessed at: some readers take it as octal. Host names, IPv6 texts,
// signs and blanks are refused too.
std::optional<uint32_t> ParseDottedIpv4(std::string_view text);

// "a.b.c.d" of an address in host byte order.
std::string DottedIpv4Text(uint32_t address);

// Whether an address (host byte order) is on the loopback network 127.0.0.0/8.
constexpr bool IsLoopbackIpv4(uint32_t address) { return (address >> 24) == 127; }

}  // namespace qv
