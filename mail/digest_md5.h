#pragma once

#include <string>
#include <string_view>

namespace qv {

// The pieces of DIGEST-MD5 (RFC 2831) that the SMTP client needs: reading a
// field of the server's challenge and computing the response value.

// Which side a response value is computed for: the client's "response", or
// the server's "rspauth" that the client checks.
enum class DigestSide { kClient, kServer };

// The value of the field `name` of a challenge written as RFC 2831 does: a
// comma-separated list (empty elements and blanks around them allowed) of
// name=value, the value a token or a quoted string with backslash escapes.
// Names compare without case; the first occurrence counts, in any position.
// Returns 0 with the value (unescaped), or -1 when the field is absent or
// the list is malformed before it.
int ExtractQuotedField(std::string_view challenge, std::string_view name, std::string* value);

// The response value (md5-sess): 32 lower-case hexadecimal digits and a NUL
// into `out`, which holds 33 bytes. `secret` is the 16-byte MD5 of
// "user:realm:password"; `authzid` may be null or empty for none; `qop` is
// "auth", "auth-int" or "auth-conf". Returns 0.
int DigestMd5Response(char* out, const unsigned char* secret, std::string_view nonce,
                      unsigned long nonceCount, std::string_view cnonce, std::string_view qop,
                      const char* authzid, std::string_view digestUri, DigestSide side);

// `text` as the body of a quoted string: '"' and '\' get a '\' in front.
std::string EscapeQuoted(std::string_view text);

}  // namespace qv
