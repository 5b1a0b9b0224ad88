// The DIGEST-MD5 challenge parser on any challenge, and quoting: a value
// escaped and put in a challenge is extracted unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/digest_md5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"nonce", "realm", "qop", "charset", "algorithm", "stale"}) {
    std::string value;
    qv::ExtractQuotedField(input, name, &value);
  }
  const std::string challenge = "realm=\"" + qv::EscapeQuoted(input) + "\",nonce=\"n\"";
  std::string realm;
  if (qv::ExtractQuotedField(challenge, "realm", &realm) != 0 || realm != input) std::abort();
  std::string nonce;
  if (qv::ExtractQuotedField(challenge, "NONCE", &nonce) != 0 || nonce != "n") std::abort();
  return 0;
}
