#include "net/instance_id_allocator.h"

#include <cstdio>

namespace qv {

uint8_t InstanceIdAllocator::Update(uint8_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (next_start_ >= kMaxId) next_start_ = 1;
  if (id == 0) return Allocate();
  if (id <= kMaxId) in_use_[id] = false;
  return id;
}

uint8_t InstanceIdAllocator::Allocate() {
  int candidate = next_start_;
  for (int examined = 0; examined < kMaxId; ++examined) {
    if (!in_use_[candidate]) {
      in_use_[candidate] = true;
      std::printf("m_instanceIDs %d\r\n", candidate);
      std::fflush(stdout);
      next_start_ = candidate + 1;
      return static_cast<uint8_t>(candidate);
    }
    candidate = candidate % kMaxId + 1;
  }
  return 0;
}

}  // namespace qv
