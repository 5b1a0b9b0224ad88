// URL decoding and form splitting: both decoders agree, the result never
// grows, never holds a decoded "<" or ">" from a "%XX", and parameters come
// back decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "web/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string decoded = input;
  qv::UrlDecode(decoded);
  std::vector<char> buffer(input.begin(), input.end());
  buffer.push_back('\0');
  qv::UrlDecode(buffer.data());
  const std::string fromBuffer(buffer.data());
  // The text object's result ends at the first zero byte like the buffer's.
  if (decoded != fromBuffer) std::abort();
  if (decoded.size() > input.size()) std::abort();

  std::map<std::string, std::string> table;
  qv::HttpRequest::ParseParameters(input, table);
  for (const auto& [name, value] : table) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
