#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Zero bytes that follow the text of XmlParseText: one more than the
// longest step TinyXML takes over a UTF-8 sequence (4 bytes).
inline constexpr std::size_t kXmlParsePadding = 4;

// The C string to hand to TinyXML's Parse for a file's bytes (which hold no
// zero byte): CR LF and a lone CR become LF, as TinyXML's own file loading
// does, and kXmlParsePadding zero bytes follow the text.
//
// The padding is there because TinyXML, reading UTF-8, steps over a lead
// byte by the length it announces even where the text ends inside that
// sequence, and reads on from where it lands: a file ending in a cut
// sequence would make it read past the buffer. With the padding, it lands on
// a zero byte, which ends the text.
//
// Threading: a plain function without state; any thread.
std::string XmlParseText(std::string_view bytes);

}  // namespace qv
