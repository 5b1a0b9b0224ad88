/*
 * Tracks used IDs in a table and searches it from a moving start. Allocate takes no lock itself,
 * so Update must hold the mutex around it.
 */
#include "net/instance_id_allocator.h"

#include <cstdio>

namespace qv {

uint8_t InstanceIdAllocator::Update(uint8_t id) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // Handing out 64 leaves the start at 65, past the table, so the reset must precede Allocate.
  if (m_nextStart >= kMaxId) m_nextStart = 1;
  if (id == 0) return Allocate();
  if (id <= kMaxId) m_inUse[id] = false;
  return id;
}

uint8_t InstanceIdAllocator::Allocate() {
  int candidate = m_nextStart;
  for (int examined = 0; examined < kMaxId; ++examined) {
    if (!m_inUse[candidate]) {
      m_inUse[candidate] = true;
      std::printf("m_instanceIDs %d\r\n", candidate);
      std::fflush(stdout);
      m_nextStart = candidate + 1;
      return static_cast<uint8_t>(candidate);
    }
    // Steps from 64 back to 1, so index 0 is never examined.
    candidate = candidate % kMaxId + 1;
  }
  return 0;
}

}  // namespace qv
