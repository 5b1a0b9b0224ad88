#pragma once

#include <cstdint>

namespace qv {

// The process-wide instance-ID allocator. 0 asks for a free ID from 1 to 64
// (0 when none is free) and prints "m_instanceIDs <id>" on standard output;
// a nonzero value frees that ID and returns it.
//
// Threading: any thread; serialised by the allocator's lock.
uint8_t UpdateInstanceID(uint8_t id);

// Makes the process-wide allocator new again. For tests only.
void ResetInstanceIDsForTest();

}  // namespace qv
