// Base64 both ways: decoding any text stays inside its buffer, and what is
// encoded decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mail/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string text = input.c_str();  // the C decoder reads up to a NUL
  for (int outSize : {0, 1, 4, static_cast<int>(text.size()) + 1}) {
    std::vector<unsigned char> out(static_cast<size_t>(outSize) + 1, 0xee);
    const int got = qv::Base64Decode(outSize == 0 ? out.data() : out.data(), text.c_str(), outSize);
    if (got >= outSize && got != -1) std::abort();
    if (out[static_cast<size_t>(outSize)] != 0xee) std::abort();  // wrote past outSize
  }
  qv::Base64DecodeText(input, 64);

  const std::string encoded = qv::Base64EncodeText(input);
  if (encoded.size() != qv::Base64EncodedLength(input.size())) std::abort();
  const std::optional<std::string> back = qv::Base64DecodeText(encoded, input.size());
  if (!back || *back != input) std::abort();
  std::vector<char> out(qv::Base64EncodedLength(input.size()) + 1);
  const int length = qv::Base64Encode(out.data(), data, static_cast<int>(size));
  if (std::string(out.data(), static_cast<size_t>(length)) != encoded) std::abort();
  return 0;
}
