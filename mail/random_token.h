#pragma once

#include <string>

namespace qv {

// `bytes` bytes from OpenSSL's random generator as lower-case hexadecimal
// digits: the DIGEST-MD5 client nonce and the random part of a Message-ID.
// Empty when the generator fails.
// Threading: any thread.
std::string RandomToken(int bytes);

}  // namespace qv
