#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// A text a client sent, fit for one console line: at most `maxBytes` of it,
// each byte outside printable ASCII (a line break, an escape sequence) as
// '?', so that it can neither end the line nor steer the terminal.
// Threading: a plain function.
std::string PrintableText(std::string_view text, std::size_t maxBytes = std::string_view::npos);

}  // namespace qv
