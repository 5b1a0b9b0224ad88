#include "platform/machine_data_protection.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(MachineDataProtectionWin32Test, ABlockOpensToItsBytesAndHidesThem) {
  const std::string password("s3cr\0t password", 15);
  std::string error;
  const std::optional<std::string> block = ProtectForMachine(password, &error);
  ASSERT_TRUE(block.has_value()) << error;
  EXPECT_EQ(block->find("password"), std::string::npos) << "not in the clear";
  EXPECT_TRUE(StartsLikeMachineBlock(*block));
  EXPECT_FALSE(StartsLikeMachineBlock(password));
  const std::optional<std::string> opened = UnprotectForMachine(*block, &error);
  ASSERT_TRUE(opened.has_value()) << error;
  EXPECT_EQ(*opened, password);
}

TEST(MachineDataProtectionWin32Test, ADamagedOrForeignBlockDoesNotOpen) {
  std::string error;
  std::optional<std::string> block = ProtectForMachine("password", &error);
  ASSERT_TRUE(block.has_value()) << error;
  (*block)[block->size() - 1] ^= 0x01;
  EXPECT_FALSE(UnprotectForMachine(*block, &error).has_value());
  EXPECT_EQ(error.rfind("CryptUnprotectData failed: error ", 0), 0u) << error;
  // A block sealed by the Linux program: its magic, version and nonce.
  EXPECT_FALSE(UnprotectForMachine(std::string("QVPW\x01", 5) + std::string(40, 'x'), &error)
                   .has_value());
}

}  // namespace
}  // namespace qv
