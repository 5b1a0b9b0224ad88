#pragma once

#include <cstddef>

namespace qv {

// The firmware's web interface as one tunnel stream sees it: bytes from the
// browser go in, the answer comes out as it becomes ready.
//
// Threading: owned and used by one stream at a time (the stream service
// serialises its calls).
class WebInterface {
 public:
  virtual ~WebInterface() = default;

  // Takes bytes the browser sent. False when this interface can take no more
  // (its side of the conversation has ended).
  virtual bool Deliver(const char* data, size_t length) = 0;

  // Copies up to `capacity` bytes of answer that are ready now, never
  // waiting. Returns the count, 0 when nothing is ready yet, or -1 once the
  // interface has ended and everything it had was collected.
  virtual long Collect(char* dest, size_t capacity) = 0;
};

}  // namespace qv
