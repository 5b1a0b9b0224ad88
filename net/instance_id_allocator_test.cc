/*
 * Exercises the rotation, the wrap at the top, exhaustion and freeing, all through Update. Each
 * test builds its own allocator, so its IDs begin at 1. Standard output is captured because each
 * ID handed out prints a line.
 */
#include "net/instance_id_allocator.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

uint8_t Take(InstanceIdAllocator& allocator) { return allocator.Update(0); }

TEST(InstanceIdAllocatorTest, HandsOutInRotationAndPrintsEachId) {
  InstanceIdAllocator allocator;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Take(allocator), 1);
  EXPECT_EQ(Take(allocator), 2);
  EXPECT_EQ(allocator.Update(1), 1);  // freed, but not reused at once
  EXPECT_EQ(Take(allocator), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "m_instanceIDs 1\r\nm_instanceIDs 2\r\nm_instanceIDs 3\r\n");
}

// Handing out 63 moves the start to 64, and the Update that frees 63 already resets it to 1.
TEST(InstanceIdAllocatorTest, After63FreedIdsTheRotationRestartsAt1Not64) {
  InstanceIdAllocator allocator;
  testing::internal::CaptureStdout();
  for (int id = 1; id <= 63; ++id) {
    ASSERT_EQ(Take(allocator), id);
    allocator.Update(static_cast<uint8_t>(id));
  }
  EXPECT_EQ(Take(allocator), 1);
  testing::internal::GetCapturedStdout();
}

TEST(InstanceIdAllocatorTest, A63StillInUseGives64ThenWrapsTo1) {
  InstanceIdAllocator allocator;
  testing::internal::CaptureStdout();
  for (int id = 1; id <= 62; ++id) {
    ASSERT_EQ(Take(allocator), id);
    allocator.Update(static_cast<uint8_t>(id));
  }
  ASSERT_EQ(Take(allocator), 63);  // stays in use
  // next start is 64, reset to 1: 1 is free
  EXPECT_EQ(Take(allocator), 1);
  // The start is now 2, and this loop brings it to 63, which is still in use.
  for (int id = 2; id <= 62; ++id) {
    ASSERT_EQ(Take(allocator), id);
    allocator.Update(static_cast<uint8_t>(id));
  }
  // 1 has been in use since the wrap and must be free for the last step to return it.
  allocator.Update(1);
  EXPECT_EQ(Take(allocator), 64);  // passes over the used 63
  EXPECT_EQ(Take(allocator), 1);
  testing::internal::GetCapturedStdout();
}

TEST(InstanceIdAllocatorTest, SkipsIdsInUse) {
  InstanceIdAllocator allocator;
  testing::internal::CaptureStdout();
  for (int id = 1; id <= 5; ++id) ASSERT_EQ(Take(allocator), id);
  allocator.Update(2);
  allocator.Update(4);
  // Rotation goes on from 6 first.
  EXPECT_EQ(Take(allocator), 6);
  testing::internal::GetCapturedStdout();
}

TEST(InstanceIdAllocatorTest, GivesZeroWhenAll64AreInUse) {
  InstanceIdAllocator allocator;
  testing::internal::CaptureStdout();
  // The first 63 calls give 1 to 63. The start then wraps to 1, so the last call passes over all
  // of those before it finds 64.
  for (int i = 0; i < 64; ++i) ASSERT_NE(Take(allocator), 0);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("m_instanceIDs 64\r\n"), std::string::npos);
  testing::internal::CaptureStdout();
  // Only a successful search prints, so a failed one leaves the output empty.
  EXPECT_EQ(Take(allocator), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  allocator.Update(17);
  testing::internal::CaptureStdout();
  // The failed search left the start at 1, and the scan from there passes 16 used IDs to reach 17.
  EXPECT_EQ(Take(allocator), 17);
  testing::internal::GetCapturedStdout();
}

TEST(InstanceIdAllocatorTest, FreeingIdsOutsideTheRangeChangesNothing) {
  InstanceIdAllocator allocator;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 64; ++i) ASSERT_NE(Take(allocator), 0);
  // 65 is the first value past the range and 255 the largest a uint8_t holds. With the table full,
  // a wrongly freed entry would show as a nonzero ID.
  for (int id : {65, 100, 255}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(allocator.Update(static_cast<uint8_t>(id)), id);
    EXPECT_EQ(Take(allocator), 0);
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace qv
