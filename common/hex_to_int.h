#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other
// character.
int HexDigitValue(char c);

// Hexadecimal text (digits, a-f, A-F, no prefix) to a 32-bit value computed
// as value * 16 + digit with wrap-around. An empty text, or any other
// character anywhere in it, gives 0.
uint32_t HexToInt(std::string_view text);

}  // namespace qv
