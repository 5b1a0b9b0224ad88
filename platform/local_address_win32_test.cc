#include "platform/local_address.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(LocalAddressWin32Test, TheLoopbackIsAnInterfaceAddressAndTheWildcardIsNot) {
  const std::vector<uint32_t> own = InterfaceAddresses();
  ASSERT_FALSE(own.empty());
  EXPECT_NE(std::find(own.begin(), own.end(), kLoopback), own.end());
  EXPECT_TRUE(IsInterfaceAddress(kLoopback));
  EXPECT_FALSE(IsInterfaceAddress(0));
  EXPECT_FALSE(IsInterfaceAddress(0xC0000201));  // 192.0.2.1, a documentation address
  EXPECT_FALSE(GetLocalAddress().empty());
}

}  // namespace
}  // namespace qv
