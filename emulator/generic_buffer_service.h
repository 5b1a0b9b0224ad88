#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "emulator/buffer_service.h"

namespace qv {

// A loopback buffer: bytes written on an instance ID are queued and read back
// from the same instance ID in order.
//
// Threading: as BufferService (the request loop only).
class GenericBufferService : public BufferService {
 public:
  // Bytes queued per instance at most; a write beyond takes what fits.
  static constexpr uint32_t kCapacity = 1u << 24;

  int32_t Write(uint8_t instanceId, const uint8_t* data, uint32_t length) override;
  int32_t Read(uint8_t instanceId, uint8_t* dest, uint32_t capacity) override;

 private:
  std::map<uint8_t, std::deque<uint8_t>> m_queues;
};

}  // namespace qv
