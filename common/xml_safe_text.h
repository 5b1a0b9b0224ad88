#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` with everything that XML 1.0 cannot hold replaced by '?': a
// character outside Char (C0 controls other than TAB, LF and CR; surrogates;
// U+FFFE and U+FFFF) becomes one '?', and so does each byte that does not
// belong to a well-formed, shortest-form UTF-8 sequence of a code point up
// to U+10FFFF. A strict XML parser (libxml2) refuses a document holding any
// of them, even written as a character reference.
//
// Threading: a plain function without state; any thread.
std::string XmlSafeText(std::string_view text);

}  // namespace qv
