#include "platform/local_address.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

// The loopback interface of every Linux host (and network namespace) holds
// 127.0.0.1; the others below are never an interface's own address.
TEST(IsInterfaceAddressTest, OnlyAnInterfacesOwnAddressCounts) {
  struct Case {
    uint32_t address;
    bool own;
  };
  const Case cases[] = {
      {0x7F000001u, true},   // 127.0.0.1
      {0x7F000002u, false},  // 127.0.0.2: bindable on Linux, but no interface's
      {0x00000000u, false},  // 0.0.0.0: every interface, not one
      {0xC0000201u, false},  // 192.0.2.1, reserved for documentation
      {0xFFFFFFFFu, false},  // broadcast
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsInterfaceAddress(c.address), c.own);
  }
}

TEST(InterfaceAddressesTest, ListsEachOwnAddressOnce) {
  const std::vector<uint32_t> addresses = InterfaceAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), 0x7F000001u), addresses.end());
  for (uint32_t address : addresses) {
    SCOPED_TRACE(address);
    EXPECT_EQ(std::count(addresses.begin(), addresses.end(), address), 1);
    EXPECT_TRUE(IsInterfaceAddress(address));
  }
}

}  // namespace
}  // namespace qv
