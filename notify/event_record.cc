#include "notify/event_record.h"

#include <cstdio>
#include <cstring>

#include "notify/event_token.h"

namespace qv {
namespace {

using namespace event_records;

void StoreLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t LoadLe32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
         uint32_t{at[3]} << 24;
}

// The packed field of `width` bits from bit `shift`; unsigned, so that a
// year from 2016 on (bit 31 set) is not read as negative.
int Field(uint32_t packed, int shift, int width) {
  // A width of 5 gives the mask 31; 0x2C4E3149 >> 27 is 5, for the year 2005.
  return static_cast<int>((packed >> shift) & ((1u << width) - 1));
}

}  // namespace

std::array<uint8_t, kOpenSize> BuildEventOpenRecord(std::string_view token) {
  std::array<uint8_t, kOpenSize> record{};
  StoreLe32(record.data(), kOpenSize);
  std::memcpy(record.data() + 4, kMagic, sizeof(kMagic));
  std::memcpy(record.data() + kTokenOffset, token.data(),
              token.size() < kEventTokenLength ? token.size() : kEventTokenLength);
  return record;
}

std::array<uint8_t, kQuerySize> BuildEventQueryRecord() {
  std::array<uint8_t, kQuerySize> record{};
  StoreLe32(record.data(), kQuerySize);
  std::memcpy(record.data() + 4, kMagic, sizeof(kMagic));
  record[12] = kQueryType;
  StoreLe32(record.data() + 16, kFirstMark);
  StoreLe32(record.data() + 20, kSecondMark);
  return record;
}

std::optional<EventRecord> ParseEventRecord(const uint8_t* bytes, size_t count) {
  // This comes first because every fixed offset read below lies under 96.
  if (bytes == nullptr || count < kTextOffset) return std::nullopt;
  if (count > kEventReadSize) count = kEventReadSize;
  if (std::memcmp(bytes + 4, kMagic, sizeof(kMagic)) != 0 || bytes[12] != kEventType ||
      LoadLe32(bytes + 16) != kFirstMark || LoadLe32(bytes + 20) != kSecondMark) {
    return std::nullopt;
  }
  EventRecord record;
  record.level = bytes[kLevelOffset];
  record.packedDate = LoadLe32(bytes + kDateOffset);
  const uint8_t* text = bytes + kTextOffset;
  // With 100 bytes moved, 4 are searched; if none is zero, all 4 are text. With exactly 96 the
  // search covers nothing and the text is empty.
  const void* end = std::memchr(text, 0, count - kTextOffset);
  const size_t length = end != nullptr ? static_cast<const uint8_t*>(end) - text
                                       : count - kTextOffset;
  record.text.assign(reinterpret_cast<const char*>(text), length);
  return record;
}

std::string FormatEventLine(const EventRecord& record, uint32_t controllerNumber) {
  const uint32_t d = record.packedDate;
  // Fields have at most two digits and the controller number at most ten, so the longest head is
  // 48 characters.
  char head[80];
  std::snprintf(head, sizeof(head), "At 20%02d-%02d-%02d %02d:%02d:%02d Controller %u:\r\n ",
                Field(d, 27, 5), Field(d, 12, 4), Field(d, 22, 5), Field(d, 16, 6),
                Field(d, 6, 6), Field(d, 0, 6), controllerNumber);
  // The text is appended rather than formatted, so its length is not bound by the buffer and
  // percent signs stay as they are.
  return head + record.text;
}

AlertTime PackedAlertTime(uint32_t packed) {
  AlertTime time;
  time.year = 2000 + Field(packed, 27, 5);
  time.month = Field(packed, 12, 4);
  time.day = Field(packed, 22, 5);
  time.hour = Field(packed, 16, 6);
  time.minute = Field(packed, 6, 6);
  time.second = Field(packed, 0, 6);
  return time;
}

AlertEvent EventAlert(const EventRecord& record, uint32_t controllerNumber) {
  AlertEvent alert;
  alert.level = record.level;
  alert.controller = controllerNumber;
  alert.time = PackedAlertTime(record.packedDate);
  alert.text = record.text;
  alert.line = FormatEventLine(record, controllerNumber);
  return alert;
}

}  // namespace qv
