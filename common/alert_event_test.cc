#include "common/alert_event.h"

#include <gtest/gtest.h>

#include "common/hex_escaped_text.h"

namespace qv {
namespace {

TEST(AlertEventTest, UtcAlertTimeGivesTheCalendarFieldsInUtc) {
  using namespace std::chrono;
  // 2031-12-28 23:59:58 UTC, and the last second of a leap day.
  const sys_seconds late = sys_days{year{2031} / 12 / 28} + hours(23) + minutes(59) + seconds(58);
  EXPECT_EQ(UtcAlertTime(late), (AlertTime{2031, 12, 28, 23, 59, 58, true}));
  const sys_seconds leap = sys_days{year{2028} / 2 / 29} + hours(23) + minutes(59) + seconds(59);
  EXPECT_EQ(UtcAlertTime(leap + milliseconds(999)), (AlertTime{2028, 2, 29, 23, 59, 59, true}));
}

TEST(HexEscapedTextTest, ControlBytesBecomeHexAndOthersPass) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // 8-bit bytes pass
  };
  for (const auto& c : cases) EXPECT_EQ(HexEscapedText(c.text), c.shown);
}

}  // namespace
}  // namespace qv
