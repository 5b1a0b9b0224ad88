// The local time and its offset from UTC with the Windows C runtime.

#include <ctime>

#include "platform/local_time.h"

namespace qv {

bool GetLocalTime(std::tm* local, long* utcOffsetSeconds) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::localtime_s(local, &now) != 0 || ::gmtime_s(&utc, &now) != 0) return false;
  // The broken-down UTC time read as local time is `now` shifted by the
  // offset; the difference is the offset itself (daylight saving included).
  utc.tm_isdst = local->tm_isdst;
  const std::time_t utcAsLocal = std::mktime(&utc);
  if (utcAsLocal == static_cast<std::time_t>(-1)) return false;
  *utcOffsetSeconds = static_cast<long>(now - utcAsLocal);
  return true;
}

}  // namespace qv
