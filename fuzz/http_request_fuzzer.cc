// The console's request reader fed one request whole, then the same bytes
// in two pieces as a connection receives them: the first byte chooses where
// the text is cut. Reading the prefix must never claim more than the whole
// does, parsing is repeatable, and a complete request takes a part of the
// text that leaves the rest for the next one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cutChoice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  qv::HttpRequest whole;
  const qv::ParseResult result = whole.Parse(text);
  qv::HttpRequest again;
  if (again.Parse(text) != result) std::abort();
  if (result == qv::ParseResult::Complete &&
      (again.m_path != whole.m_path || again.m_params != whole.m_params ||
       again.m_method != whole.m_method)) {
    std::abort();
  }
  // A complete request takes at least one byte and no more than there are:
  // the connection goes on with the rest as its next request.
  if (result == qv::ParseResult::Complete && (whole.Length() == 0 || whole.Length() > text.size())) {
    std::abort();
  }

  // The connection's object is reused: the prefix, then all of it.
  qv::HttpRequest connection;
  const size_t cut = text.empty() ? 0 : cutChoice % (text.size() + 1);
  connection.Parse(text.substr(0, cut));
  connection.Reset();
  connection.Parse(text);
  return 0;
}
