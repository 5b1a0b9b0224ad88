/*
 * Formats a local time and its UTC offset as a mail date, with English names that do not depend on
 * the locale.
 */
#include "mail/mail_date.h"

#include <cstdio>
#include <cstdlib>

namespace qv {

std::string FormatMailDate(const std::tm& local, long utcOffsetSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The sign is printed separately, so only the size is split: -12600 seconds is 210 minutes and
  // prints as -0330.
  long offsetMinutes = std::labs(utcOffsetSeconds) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[((local.tm_wday % 7) + 7) % 7], local.tm_mday,
                kMonths[((local.tm_mon % 12) + 12) % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec, utcOffsetSeconds < 0 ? '-' : '+',
                offsetMinutes / 60 % 100, offsetMinutes % 60);
  return text;
}

}  // namespace qv
