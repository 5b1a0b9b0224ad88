#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Header texts as RFC 5322 and RFC 2047 want them; pure functions.

// A header's text as it goes after "Name: ": unchanged when it is printable
// ASCII; otherwise RFC 2047 encoded words ("=?UTF-8?B?...?=" when the bytes
// are UTF-8, else "=?ISO-8859-1?B?...?="), each short enough for a line of
// its own, joined by a fold (CR LF and a blank). A UTF-8 character is never
// split between two words.
std::string EncodeHeaderText(std::string_view text);

// "To: " and the addresses ("Name <address>"), separated by ",", folded
// before an address that would carry its line past 78 characters. No line
// end follows the last one.
std::string FoldedToHeader(const std::vector<std::string>& addresses);

// The charset the body's bytes are declared in: "UTF-8" when they are
// valid UTF-8, else "ISO-8859-1" (any byte is a character there).
const char* BodyCharset(std::string_view body);

}  // namespace qv
