/*
 * Checks the parser with accepted, refused and cut-off texts, and the formatter with one address.
 */
#include "snmp/ipv4_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(ParseIpv4Address, AcceptsPlainDottedDecimal) {
  struct Case {
    std::string text;
    Ipv4Address expected;
  };
  const Case cases[] = {
      {"127.0.0.1", {{127, 0, 0, 1}}},
      {"0.0.0.0", {{0, 0, 0, 0}}},
      {"255.255.255.255", {{255, 255, 255, 255}}},
      {"192.168.0.10", {{192, 168, 0, 10}}},
      {"010.001.0.9", {{10, 1, 0, 9}}},  // decimal, not octal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Ipv4Address> parsed = ParseIpv4Address(c.text);
    // Ends the test on a failure, since the next line reads the parsed value.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->bytes, c.expected.bytes);
  }
}

TEST(ParseIpv4Address, RefusesEverythingElse) {
  // The text with a zero byte gives its length, 8, so that the byte is part of it. The forty ones
  // would overflow a parser that did not limit the digits.
  const std::string cases[] = {
      "", "300.1.1.1", "256.0.0.1", "1.2.3", "1.2.3.4.5", "a.b.c.d",
      "localhost", "1.2.3.4 ", " 1.2.3.4", "1.2.3.4\r\n", "1.2\n.3.4",
      "+1.2.3.4", "-1.2.3.4", "1..2.3", "1.2.3.", ".1.2.3", "0001.2.3.4",
      "1.2.3.4:162", "0x7f.0.0.1", "%n.%n.%n.%n", "1.2.3.4x",
      std::string("1.2.3.4\0", 8), std::string(40, '1'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseIpv4Address(text).has_value());
  }
}

TEST(ParseIpv4Address, APrefixParsesOnlyOnceItHasFourParts) {
  const std::string text = "192.168.100.200";
  const size_t fourthPartStart = text.rfind('.') + 1;
  for (size_t length = 0; length <= text.size(); ++length) {
    std::string prefix = text.substr(0, length);
    SCOPED_TRACE(prefix);
    EXPECT_EQ(ParseIpv4Address(prefix).has_value(), length > fourthPartStart);
  }
}

TEST(Ipv4Address, TextIsPlainDecimal) {
  EXPECT_EQ((Ipv4Address{{10, 0, 200, 7}}.ToText()), "10.0.200.7");
}

}  // namespace
}  // namespace qv
