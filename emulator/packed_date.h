#pragma once

#include <cstdint>

namespace qv {

// The date and time format of the controllers' event records, one 32-bit
// value: bits 0-5 second, 6-11 minute, 12-15 month, 16-21 hour, 22-26 day
// of the month, 27-31 year - 2000. Each field keeps only its low bits, so
// years from 2032 on wrap around.
uint32_t PackDate(int year, int month, int day, int hour, int minute, int second);

// The emulator's clock (UTC) packed.
uint32_t PackedDateNow();

}  // namespace qv
