/*
 * Checks the strict parser against accepted and refused texts, then checks that formatting an
 * address and parsing the result gives the same address.
 */
#include "common/dotted_ipv4.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

TEST(DottedIpv4Test, ReadsFourDecimalPartsAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<uint32_t> address;
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7F000001u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"192.0.2.1", 0xC0000201u},
      {"10.200.30.4", 0x0AC81E04u},
      {"", std::nullopt},
      {"junk", std::nullopt},
      {"localhost", std::nullopt},
      {"999.1.1.1", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.0004", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"127.0.0.01", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"::1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"fe80::1", std::nullopt},
      {std::string("1.2.3.4\0", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDottedIpv4(c.text), c.address);
  }
}

TEST(DottedIpv4Test, TextReadsBackAsTheSameAddress) {
  for (uint32_t address : {0u, 0x7F000001u, 0xC0000201u, 0xFFFFFFFFu, 0x0A000A00u}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(ParseDottedIpv4(DottedIpv4Text(address)), address);
  }
  EXPECT_EQ(DottedIpv4Text(0x7F000001u), "127.0.0.1");
}

}  // namespace
}  // namespace qv
