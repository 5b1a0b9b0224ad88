/*
 * Tests ConsoleHostNames with fixed sources: one host name, one interface address and two added
 * names. Refusal is asked for each spelling, and an empty result means that the name passes.
 */
#include "console/console_host_names.h"

#include <gtest/gtest.h>

#include "common/dotted_ipv4.h"

namespace qv {
namespace {

ConsoleHostNames Names() {
  ConsoleHostNames::Sources sources;
  // Written with a capital so that "storage7" and "STORAGE7" pass only if letter case is ignored.
  sources.hostName = [] { return std::optional<std::string>("Storage7"); };
  sources.isHostAddress = [](uint32_t address) { return DottedIpv4Text(address) == "192.0.2.10"; };
  sources.extraNames = [] {
    return std::vector<std::string>{"storage7.example.net", "console.example:8443"};
  };
  return ConsoleHostNames(std::move(sources));
}

TEST(ConsoleHostNamesTest, NamesOfThisHostPass) {
  const ConsoleHostNames names = Names();
  // Covers ports, a trailing dot, blanks around the name and the loopback range; "console.example"
  // passes without the 8443 it was added with.
  for (const char* host :
       {"localhost", "LOCALHOST:7402", "localhost.", "127.0.0.1:7402", "127.1.2.3", "[::1]:7403",
        "192.0.2.10", "192.0.2.10:7402", "storage7", "STORAGE7:7403", "storage7.example.net",
        "Storage7.Example.Net.:7402", "console.example", " localhost:7402 "}) {
    EXPECT_FALSE(names.Refusal(std::string(host))) << host;
  }
}

TEST(ConsoleHostNamesTest, OtherNamesAreRefusedWithTheReason) {
  const ConsoleHostNames names = Names();
  // Near misses: a known name as a mere prefix, a neighbouring address, a broken port, and an
  // empty header, which unlike a missing one is refused.
  for (const char* host : {"rebind.example:7402", "rebind.example", "192.0.2.11", "storage7.evil",
                           "localhost.evil", "localhost:7402x", "localhost:", "[::2]:7402",
                           "storage7@rebind.example", ""}) {
    EXPECT_TRUE(names.Refusal(std::string(host))) << host;
  }
  EXPECT_EQ(*names.Refusal(std::string("rebind.example:7402")),
            "the Host header names rebind.example:7402, which is not a name of this host "
            "(add it to consolehostnames to allow it)");
  EXPECT_EQ(*names.Refusal(std::string("a\x1b[2Jb")),
            "the Host header names a?[2Jb, which is not a name of this host "
            "(add it to consolehostnames to allow it)");
}

TEST(ConsoleHostNamesTest, ARequestWithoutHostIsNotJudged) {
  EXPECT_FALSE(Names().Refusal(std::nullopt));
}

}  // namespace
}  // namespace qv
