#pragma once

#include <chrono>

namespace qv {

// Microseconds left before `deadline` as a CommClient timeout: at least 1
// while any time is left (capped at INT_MAX), 0 once it has passed.
int MicrosecondsLeft(std::chrono::steady_clock::time_point deadline);

}  // namespace qv
