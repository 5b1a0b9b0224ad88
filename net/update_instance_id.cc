/*
 * Sends both functions to one InstanceIdAllocator, a function-local static that is built once, on
 * first use, even with concurrent callers.
 */
#include "net/update_instance_id.h"

#include "net/instance_id_allocator.h"

namespace qv {
namespace {

InstanceIdAllocator& ProcessAllocator() {
  static InstanceIdAllocator allocator;
  return allocator;
}

}  // namespace

uint8_t UpdateInstanceID(uint8_t id) { return ProcessAllocator().Update(id); }

void ResetInstanceIDsForTest() { ProcessAllocator().Reset(); }

}  // namespace qv
