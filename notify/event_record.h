#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/alert_event.h"

namespace qv {

// The records exchanged with a controller's event service (buffer ID 1):
// the open record, the query record, and the event record it answers with.
// Multi-byte numbers are little-endian; the magic has no terminator.
namespace event_records {

inline constexpr char kMagic[8] = {'q', 'v', 'r', '_', 's', 't', 'o', 'r'};
inline constexpr size_t kOpenSize = 156;
inline constexpr size_t kTokenOffset = 88;
inline constexpr size_t kQuerySize = 100;
inline constexpr uint8_t kQueryType = 1;
inline constexpr uint8_t kEventType = 2;
inline constexpr uint32_t kFirstMark = 768;   // 0x300, at offset 16
inline constexpr uint32_t kSecondMark = 770;  // 0x302, at offset 20
inline constexpr size_t kOpenReplySize = 40;
inline constexpr size_t kEventReadSize = 2048;
inline constexpr size_t kLevelOffset = 28;
inline constexpr size_t kDateOffset = 32;
inline constexpr size_t kTextOffset = 96;

}  // namespace event_records

// `EventOpenRecord`: size, magic, and the token at offset 88 (exactly
// kEventTokenLength bytes of it are used; a shorter one is zero-padded).
std::array<uint8_t, event_records::kOpenSize> BuildEventOpenRecord(std::string_view token);
// `EventQueryRecord`: size, magic, type 1, 768, 770.
std::array<uint8_t, event_records::kQuerySize> BuildEventQueryRecord();

// What an accepted `EventRecord` carries.
struct EventRecord {
  int level = 0;            // the level letter byte, 0 to 255
  uint32_t packedDate = 0;  // see FormatEventLine
  std::string text;
};

// The event in the first `count` bytes of `bytes` (what the controller
// actually moved), or nothing when the record fails a test: the magic, type
// 2, 768 and 770, and the fixed part (96 bytes) must all lie within `count`.
// The text ends at its first zero byte or at the end of what was moved, at
// most at byte 2047.
std::optional<EventRecord> ParseEventRecord(const uint8_t* bytes, size_t count);

// "At 20YY-MM-DD hh:mm:ss Controller N:\r\n text", the fields taken from the
// packed date (bits 0-5 second, 6-11 minute, 12-15 month, 16-21 hour, 22-26
// day, 27-31 year - 2000) as they are, each with at least two digits.
std::string FormatEventLine(const EventRecord& record, uint32_t controllerNumber);

}  // namespace qv

namespace qv {

// The packed date and time (see FormatEventLine) as an alert's time, its
// fields as they are; the zone is not known.
AlertTime PackedAlertTime(uint32_t packed);

// The alert of an accepted event of controller `controllerNumber` (from 1):
// its level letter, number, time, text and FormatEventLine's line.
AlertEvent EventAlert(const EventRecord& record, uint32_t controllerNumber);

}  // namespace qv
