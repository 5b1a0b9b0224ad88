#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` as a console line may show it: every control byte (below 0x20, and
// 0x7F) becomes "\xHH" with two upper-case hex digits, so that outside text
// can neither start a line of its own nor reach the terminal as an escape,
// and the operator still sees which byte it was. Other bytes (8-bit ones
// too) pass unchanged.
std::string HexEscapedText(std::string_view text);

}  // namespace qv
