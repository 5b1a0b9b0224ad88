/*
 * Keeps a byte queue per instance ID: Write appends and Read takes from the front, so bytes come
 * back once and in order. Both return the count moved, which may be less than asked.
 */
#include "emulator/generic_buffer_service.h"

#include <algorithm>

namespace qv {

int32_t GenericBufferService::Write(uint8_t instanceId, const uint8_t* data,
                                    uint32_t length) {
  std::deque<uint8_t>& queue = m_queues[instanceId];
  // Cannot wrap below zero, as no write takes a queue past kCapacity.
  const uint32_t room = kCapacity - static_cast<uint32_t>(queue.size());
  const uint32_t taken = std::min(room, length);
  queue.insert(queue.end(), data, data + taken);
  return static_cast<int32_t>(taken);
}

int32_t GenericBufferService::Read(uint8_t instanceId, uint8_t* dest,
                                   uint32_t capacity) {
  auto found = m_queues.find(instanceId);
  if (found == m_queues.end()) return 0;
  std::deque<uint8_t>& queue = found->second;
  const uint32_t count = std::min(capacity, static_cast<uint32_t>(queue.size()));
  std::copy_n(queue.begin(), count, dest);
  queue.erase(queue.begin(), queue.begin() + count);
  // Drops the drained queue; a later write makes a new one.
  if (queue.empty()) m_queues.erase(found);
  return static_cast<int32_t>(count);
}

}  // namespace qv
