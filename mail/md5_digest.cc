/*
 * Computes MD5 digests and HMAC-MD5 codes with OpenSSL's EVP_Digest, as raw bytes or lowercase
 * hex. All three methods return a pointer into the object's one result buffer, so a result holds
 * only until the next call on the same object and must be copied to be kept.
 */
#include "mail/md5_digest.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

namespace qv {
namespace {

constexpr size_t kBlockBytes = 64;  // MD5's block size (RFC 2104's B)

void ComputeMd5(std::string_view bytes, unsigned char* out) {
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_md5(), nullptr) != 1) {
    std::memset(out, 0, Md5Digest::kDigestBytes);
  }
}

// Writes two characters per byte, high half first, and a closing zero: 0x3F becomes "3f". `out`
// needs room for 33 bytes.
void WriteHex(const unsigned char* bytes, unsigned char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < Md5Digest::kDigestBytes; ++i) {
    out[2 * i] = static_cast<unsigned char>(kDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<unsigned char>(kDigits[bytes[i] & 0x0F]);
  }
  out[2 * Md5Digest::kDigestBytes] = '\0';
}

std::string_view AsText(const unsigned char* bytes, size_t count) {
  return {reinterpret_cast<const char*>(bytes), count};
}

}  // namespace

const unsigned char* Md5Digest::Digest(std::string_view bytes) {
  // The buffer is cleared before the input is read, so `bytes` must not point into an earlier
  // result of this object.
  std::memset(m_result, 0, sizeof m_result);
  ComputeMd5(bytes, m_result);
  return m_result;
}

const char* Md5Digest::DigestHex(std::string_view bytes) {
  std::memset(m_result, 0, sizeof m_result);
  unsigned char digest[kDigestBytes];
  ComputeMd5(bytes, digest);
  WriteHex(digest, m_result);
  return reinterpret_cast<const char*>(m_result);
}

const char* Md5Digest::HmacHex(std::string_view text, std::string_view key) {
  std::memset(m_result, 0, sizeof m_result);
  unsigned char keyBlock[kBlockBytes] = {};
  // A key of up to 64 bytes is used as it is, the rest of the block staying zero; a longer one is
  // replaced by its 16-byte digest.
  if (key.size() > kBlockBytes) {
    ComputeMd5(key, keyBlock);
  } else {
    std::memcpy(keyBlock, key.data(), key.size());
  }
  std::string inner(kBlockBytes, '\0');
  std::string outer(kBlockBytes, '\0');
  for (size_t i = 0; i < kBlockBytes; ++i) {
    inner[i] = static_cast<char>(keyBlock[i] ^ 0x36);
    outer[i] = static_cast<char>(keyBlock[i] ^ 0x5c);
  }
  unsigned char innerDigest[kDigestBytes];
  ComputeMd5(inner.append(text), innerDigest);
  unsigned char digest[kDigestBytes];
  // The outer hash takes the raw 16 bytes of the inner digest, not their hex form.
  ComputeMd5(outer.append(AsText(innerDigest, kDigestBytes)), digest);
  WriteHex(digest, m_result);
  return reinterpret_cast<const char*>(m_result);
}

}  // namespace qv
