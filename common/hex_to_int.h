#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// Hexadecimal text (digits, a-f, A-F, no prefix) to a 32-bit value computed
// as value * 16 + digit with wrap-around. An empty text, or any other
// character anywhere in it, gives 0.
uint32_t HexToInt(std::string_view text);

}  // namespace qv
