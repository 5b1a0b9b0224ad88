#pragma once

#include <string_view>

namespace qv {

// MD5 (RFC 1321, computed by OpenSSL's libcrypto) and HMAC-MD5 (RFC 2104)
// for the CRAM-MD5 and DIGEST-MD5 exchanges. The inputs are byte strings of
// any content: a DIGEST-MD5 secret may hold NUL bytes.
//
// Threading: one object per thread; results point into the object and stay
// valid until its next computation or its end.
class Md5Digest {
 public:
  static constexpr int kDigestBytes = 16;

  Md5Digest() = default;
  virtual ~Md5Digest() = default;
  Md5Digest(const Md5Digest&) = delete;
  Md5Digest& operator=(const Md5Digest&) = delete;

  // The 16 digest bytes of `bytes`.
  const unsigned char* Digest(std::string_view bytes);
  // The digest of `bytes` as 32 lower-case hexadecimal digits and a NUL.
  const char* DigestHex(std::string_view bytes);
  // HMAC-MD5 of `text` under `key` as 32 lower-case hexadecimal digits and
  // a NUL.
  const char* HmacHex(std::string_view text, std::string_view key);

 private:
  unsigned char m_result[33] = {};
};

}  // namespace qv
