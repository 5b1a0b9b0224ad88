/*
 * Compares the whole header block for each level, with and without a controller, so the order of
 * the lines and their CR LF ends are checked too.
 */
#include "mail/alert_headers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(AlertHeadersTest, EachLevelAndControllerHasItsHeaders) {
  struct Case {
    uint8_t levelBit;
    uint32_t controller;
    const char* expected;
  };
  const Case cases[] = {
      {4, 2, "X-Qvrlbn-Level: Error\r\nX-Qvrlbn-Controller: 2\r\n"
             "Importance: high\r\nX-Priority: 1\r\n"},
      {4, 0, "X-Qvrlbn-Level: Error\r\nImportance: high\r\nX-Priority: 1\r\n"},
      {2, 4, "X-Qvrlbn-Level: Warning\r\nX-Qvrlbn-Controller: 4\r\n"},
      {1, 1, "X-Qvrlbn-Level: Information\r\nX-Qvrlbn-Controller: 1\r\n"},
      // A bit the notifier never sets: information, as its level letter.
      {0, 0, "X-Qvrlbn-Level: Information\r\n"},
  };
  for (const Case& c : cases) {
    // Labels a failing row, as "4 2"; to_string prints the uint8_t as a number, not as a
    // character.
    SCOPED_TRACE(std::to_string(c.levelBit) + " " + std::to_string(c.controller));
    MailMessage message;
    message.levelBit = c.levelBit;
    message.controller = c.controller;
    EXPECT_EQ(AlertHeaders(message), c.expected);
  }
}

}  // namespace
}  // namespace qv
