#include "platform/local_time.h"

namespace qv {

bool GetLocalTime(std::tm* local, long* utcOffsetSeconds) {
  std::time_t now = std::time(nullptr);
  if (localtime_r(&now, local) == nullptr) return false;
  *utcOffsetSeconds = local->tm_gmtoff;
  return true;
}

}  // namespace qv
