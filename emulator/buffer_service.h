#pragma once

#include <cstdint>
#include <string>

namespace qv {

// One firmware service of an emulated controller, addressed by the buffer ID
// (CDB byte 2) of READ BUFFER / WRITE BUFFER; the instance ID (CDB byte 3)
// names the client stream within it.
//
// Threading: called only from the emulator's request loop, one call at a
// time. A service that works on threads of its own locks its own state.
class BufferService {
 public:
  virtual ~BufferService() = default;

  // WRITE BUFFER: takes up to `length` bytes. Returns how many it took, or
  // -1 to fail the request.
  virtual int32_t Write(uint8_t instanceId, const uint8_t* data, uint32_t length) = 0;

  // READ BUFFER: copies up to `capacity` bytes into `dest`, never waiting.
  // Returns the count (0 when nothing is pending), or -1 to fail the request.
  virtual int32_t Read(uint8_t instanceId, uint8_t* dest, uint32_t capacity) = 0;

  // Why the last Write or Read failed (for the trace), and forgets it;
  // empty when the service does not say.
  virtual std::string TakeFailureReason() { return {}; }
};

}  // namespace qv
