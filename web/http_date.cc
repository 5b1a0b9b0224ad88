#include <chrono>
#include <cstdio>
#include <string>

#include "web/http_response.h"

namespace qv {
namespace {

// Fixed English names: the date format of HTTP does not follow the locale.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{floor<seconds>(when - day)};
  char text[128];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDayNames[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonthNames[static_cast<unsigned>(date.month()) - 1],
                static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The text changes once a second while a busy console answers many requests
// in that second: each thread keeps the last one it made.
void FormatHttpDate(std::string& text) {
  using namespace std::chrono;
  thread_local sys_seconds madeFor{};
  thread_local std::string made;
  const sys_seconds now = floor<seconds>(system_clock::now());
  if (made.empty() || now != madeFor) {
    made = FormatHttpDate(now);
    madeFor = now;
  }
  text = made;
}

}  // namespace qv
