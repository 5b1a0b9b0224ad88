#pragma once

#include <ctime>

namespace qv {

// The current local time broken down, with its offset from UTC in seconds
// (east positive). False when the time cannot be converted.
// Threading: any thread (reentrant conversion).
bool GetLocalTime(std::tm* local, long* utcOffsetSeconds);

}  // namespace qv
