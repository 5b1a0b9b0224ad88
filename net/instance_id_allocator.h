#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace qv {

// Hands out instance IDs 1 to 64 in rotation, so that a freed ID is not
// reused at once. IDs outside 1..64 (such as the event poller's 65) are never
// handed out and freeing them changes nothing.
//
// The service has one, shared by all its connection servers, so that an ID
// is unique in the whole process.
//
// Threading: any thread; every operation takes `m_mutex`.
class InstanceIdAllocator {
 public:
  static constexpr int kMaxId = 64;

  // 0 asks for a new ID (0 when none is free); nonzero frees that ID and
  // returns it.
  uint8_t Update(uint8_t id);

 private:
  uint8_t Allocate();

  std::mutex m_mutex;
  std::array<bool, kMaxId + 1> m_inUse{};  // index 0 unused
  int m_nextStart = 1;
};

}  // namespace qv
