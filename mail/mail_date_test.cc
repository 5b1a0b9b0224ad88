/*
 * Checks the date text of one fixed local time under four zone offsets, two of them with minutes,
 * one west and one east of UTC.
 */
#include "mail/mail_date.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(FormatMailDateTest, WritesRfc5322DatesWithANumericZone) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 8;
  // Nothing fills in the weekday, so it must agree with the date by hand.
  local.tm_wday = 2;
  local.tm_hour = 7;
  local.tm_min = 5;
  local.tm_sec = 9;
  const struct {
    long offset;
    const char* text;
  } cases[] = {
      {0, "Tue, 08 Dec 2026 07:05:09 +0000"},
      {3600, "Tue, 08 Dec 2026 07:05:09 +0100"},
      {-(4 * 3600 + 30 * 60), "Tue, 08 Dec 2026 07:05:09 -0430"},
      {5 * 3600 + 45 * 60, "Tue, 08 Dec 2026 07:05:09 +0545"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatMailDate(local, c.offset), c.text);
  }
}

}  // namespace
}  // namespace qv
