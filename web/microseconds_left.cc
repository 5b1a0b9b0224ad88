/*
 * Turns a deadline into a remaining wait, clamped to 0..INT_MAX so a distant deadline shortens
 * instead of overflowing the int.
 */
#include "web/microseconds_left.h"

#include <algorithm>
#include <climits>

namespace qv {

int MicrosecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

}  // namespace qv
