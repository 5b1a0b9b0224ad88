// A memory stream of the C library (open_memstream).

#include <cstdlib>

#include "platform/stream_capture.h"

namespace qv {

// The stream grows a buffer in the heap that belongs to this function, which copies it into the
// result and frees it.
std::optional<std::string> CaptureStream(const std::function<bool(std::FILE*)>& write) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* stream = ::open_memstream(&text, &size);
  if (stream == nullptr) return std::nullopt;
  const bool written = write(stream);
  // Closing settles `text` and `size`, so it comes before either is read, and it runs even when
  // `write` failed.
  const bool closed = std::fclose(stream) == 0;
  std::optional<std::string> result;
  if (written && closed) result.emplace(text, size);
  std::free(text);
  return result;
}

}  // namespace qv
