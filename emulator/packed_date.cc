/*
 * Each date or time part is masked to its field width and shifted into one 32-bit value, either
 * from given numbers or from the system clock.
 */
#include "emulator/packed_date.h"

#include <chrono>

namespace qv {
namespace {

// The cast makes the mask work on negative values too: year 1999 gives -1, which is kept as 31.
uint32_t Bits(int value, int width) {
  return static_cast<uint32_t>(value) & ((1u << width) - 1);
}

}  // namespace

uint32_t PackDate(int year, int month, int day, int hour, int minute, int second) {
  return Bits(year - 2000, 5) << 27 | Bits(day, 5) << 22 | Bits(hour, 6) << 16 |
         Bits(month, 4) << 12 | Bits(minute, 6) << 6 | Bits(second, 6);
}

uint32_t PackedDateNow() {
  using namespace std::chrono;
  // A single clock reading supplies both date and time, so the two cannot disagree around
  // midnight.
  const auto now = system_clock::now();
  const auto today = floor<days>(now);
  const year_month_day date(today);
  const hh_mm_ss<seconds> time(floor<seconds>(now - today));
  return PackDate(static_cast<int>(date.year()), static_cast<int>(unsigned(date.month())),
                  static_cast<int>(unsigned(date.day())), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
}

}  // namespace qv
