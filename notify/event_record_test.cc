/*
 * Checks the event records against bytes laid out by hand and the printed line against literal
 * strings. EventBytes makes a valid record, which the parse tests then damage at one byte or cut
 * short by passing a smaller count. Pack is the inverse of the date decoding and supplies dates
 * for the line test.
 */
#include "notify/event_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace event_records;

std::vector<uint8_t> Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Neither form of Put grows the vector, so `at` plus the length of the value must lie within it.
void Put(std::vector<uint8_t>& bytes, size_t at, const std::vector<uint8_t>& value) {
  std::copy(value.begin(), value.end(), bytes.begin() + static_cast<long>(at));
}

void Put(std::vector<uint8_t>& bytes, size_t at, const std::string& value) {
  std::copy(value.begin(), value.end(), bytes.begin() + static_cast<long>(at));
}

// A well-formed event record of 2048 bytes.
std::vector<uint8_t> EventBytes(char level, uint32_t date, const std::string& text) {
  std::vector<uint8_t> bytes(kEventReadSize, 0);
  // The size field counts the fixed part, the text and its terminating zero: 96 + 11 + 1 = 108 for
  // "Disk failed".
  Put(bytes, 0, Le32(static_cast<uint32_t>(kTextOffset + text.size() + 1)));
  Put(bytes, 4, std::string("qvr_stor"));
  bytes[12] = 2;
  Put(bytes, 16, Le32(768));
  Put(bytes, 20, Le32(770));
  bytes[28] = static_cast<uint8_t>(level);
  Put(bytes, 32, Le32(date));
  // There is room for 2048 - 96 = 1952 characters; a text of that length leaves no zero after it.
  Put(bytes, 96, text);
  return bytes;
}

// The expected bytes use plain numbers instead of the named constants, so a changed constant fails
// the test instead of changing both sides.
TEST(EventRequestRecords, OpenAndQueryAreByteExact) {
  std::vector<uint8_t> open(156, 0);
  Put(open, 0, Le32(156));
  Put(open, 4, std::string("qvr_stor"));
  Put(open, 88, std::string("ABCDE12345"));
  const auto built = BuildEventOpenRecord("ABCDE12345");
  EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.end()), open);

  std::vector<uint8_t> query(100, 0);
  Put(query, 0, Le32(100));
  Put(query, 4, std::string("qvr_stor"));
  query[12] = 1;
  Put(query, 16, Le32(0x300));
  Put(query, 20, Le32(0x302));
  const auto builtQuery = BuildEventQueryRecord();
  EXPECT_EQ(std::vector<uint8_t>(builtQuery.begin(), builtQuery.end()), query);
}

TEST(EventRecordParse, TheFourTestsAndTheFixedPart) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;  // written at `at` to break the record
    size_t count;
    bool accepted;
  };
  // The marks are little-endian: 768 is stored as 00 03, so writing 4 at byte 17 makes it 1024,
  // and 770 is stored as 02 03, so clearing byte 20 makes it 768.
  const std::vector<Case> cases = {
      {"well formed", 0, 0, 2048, true},
      {"size field is not examined", 0, 0xFF, 2048, true},
      {"bytes 13 to 15 are not examined", 14, 7, 2048, true},
      {"bytes 36 to 95 are not examined", 60, 9, 2048, true},
      {"magic first byte", 4, 'Q', 2048, false},
      {"magic last byte", 11, 'R', 2048, false},
      {"type 1", 12, 1, 2048, false},
      {"type 3", 12, 3, 2048, false},
      {"768 broken", 17, 0x04, 2048, false},
      {"770 broken", 20, 0x00, 2048, false},
      {"nothing moved", 0, 0, 0, false},
      {"the fixed part not all moved", 0, 0, 95, false},
      {"exactly the fixed part: empty text", 0, 0, 96, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = EventBytes('W', 0x2C4E3149, "Disk failed");
    // Offset 0 with value 0 means that the record is left whole. A zero at any other offset is
    // written, as the 770 case needs.
    if (c.value != 0 || c.at != 0) bytes[c.at] = c.value;
    std::optional<EventRecord> record = ParseEventRecord(bytes.data(), c.count);
    ASSERT_EQ(record.has_value(), c.accepted);
    if (!record) continue;
    EXPECT_EQ(record->level, 'W');
    EXPECT_EQ(record->packedDate, 0x2C4E3149u);
    EXPECT_EQ(record->text, c.count == 96 ? "" : "Disk failed");
  }
}

TEST(EventRecordParse, TheTextStaysWithinWhatWasMoved) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
    std::string expected;
  };
  const std::string full(kEventReadSize - kTextOffset, 'x');
  // The explicit length of 7 keeps the zero inside the first text; without it the string would end
  // at "abc" and the case would prove nothing.
  const std::vector<Case> cases = {
      {"ends at the first zero", std::string("abc\0def", 7), 2048, "abc"},
      {"ends where the move ended", "Disk failed", 96 + 4, "Disk"},
      {"runs to byte 2047 without a zero", full, 2048, full},
      {"a count beyond the record is held to 2048", full, 4096, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = EventBytes('E', 0, c.text);
    // Bytes past 2048 are filled with 'y', so reading beyond the limit would show up in the text.
    // The vector never shrinks below the full record.
    bytes.resize(std::max<size_t>(bytes.size(), c.count), 'y');
    std::optional<EventRecord> record = ParseEventRecord(bytes.data(), c.count);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->text, c.expected);
  }
}

// Values from 0x80 up would come out negative if the byte were read as a signed char; 0xFF must
// arrive as 255.
TEST(EventRecordParse, TheLevelByteIsPassedOnUnchanged) {
  for (int level : {int{'I'}, int{'W'}, int{'E'}, int{'x'}, 0, 0x80, 0xFF}) {
    SCOPED_TRACE(level);
    std::vector<uint8_t> bytes = EventBytes(static_cast<char>(level), 0, "t");
    std::optional<EventRecord> record = ParseEventRecord(bytes.data(), bytes.size());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->level, level);
  }
}

// Nothing is masked, so each argument must fit its field; the year's five bits cover 2000 to 2031.
uint32_t Pack(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
              uint32_t second) {
  return (year - 2000) << 27 | day << 22 | hour << 16 | month << 12 | minute << 6 | second;
}

TEST(EventLine, DateFieldsComeFromThePackedValue) {
  struct Case {
    uint32_t packed;
    uint32_t controller;
    std::string expected;
  };
  // The all-ones value shows each field at its widest: 4 bits give month 15, 5 bits give day 31
  // and 6 bits give 63.
  const std::vector<Case> cases = {
      {0x2C4E3149, 1, "At 2005-03-17 14:05:09 Controller 1:\r\n Disk failed"},
      {Pack(2031, 12, 31, 23, 59, 59), 4, "At 2031-12-31 23:59:59 Controller 4:\r\n Disk failed"},
      {Pack(2016, 1, 2, 3, 4, 5), 2, "At 2016-01-02 03:04:05 Controller 2:\r\n Disk failed"},
      {0, 3, "At 2000-00-00 00:00:00 Controller 3:\r\n Disk failed"},
      // No range test: the fields are shown as they are.
      {0xFFFFFFFF, 1, "At 2031-15-31 63:63:63 Controller 1:\r\n Disk failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FormatEventLine({'E', c.packed, "Disk failed"}, c.controller), c.expected);
  }
  // Confirms that a late year really sets bit 31: 31 << 27 is 0xF8000000. The 2031 and 2016 cases
  // above therefore do cover the unsigned reading.
  EXPECT_NE(Pack(2031, 1, 1, 0, 0, 0) & 0x80000000u, 0u);
}

}  // namespace
}  // namespace qv
