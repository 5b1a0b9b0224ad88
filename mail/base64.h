#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Base64 (RFC 4648, standard alphabet, pad characters, no line breaks) as the
// SMTP authentication exchanges and the e-mail settings file's password use
// it. The decoder is strict and never writes past the output it is given.

// Writes the encoding of `count` bytes and a terminating NUL into `out`,
// which must hold Base64EncodedLength(count) + 1 characters; returns the
// number of characters written. A count of 0 or less writes the empty text.
int Base64Encode(char* out, const unsigned char* bytes, int count);

// 4 characters for every started group of 3 bytes.
std::size_t Base64EncodedLength(std::size_t count);

// Decodes the NUL-terminated `text` into `out` and NUL-terminates it;
// returns the number of decoded bytes, or -1 when the text is not valid
// base64 or the bytes and their NUL would not fit into `outSize`. White
// space is skipped before the first "=".
int Base64Decode(unsigned char* out, const char* text, int outSize);

// The same two operations on text objects. The decoder refuses to produce
// more than `maxBytes` bytes.
std::string Base64EncodeText(std::string_view bytes);
std::optional<std::string> Base64DecodeText(std::string_view text, std::size_t maxBytes);

}  // namespace qv
