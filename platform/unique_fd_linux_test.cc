/*
 * Checks against real descriptors that an owner closes what it holds, and that moving or releasing
 * leaves one holder at most.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace qv {
namespace {

// F_GETFD changes nothing and fails on a closed descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnDestructionAndReset) {
  int fd = OpenNull();
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_TRUE(owner.Valid());
  }
  EXPECT_FALSE(IsOpen(fd));

  UniqueFd owner(OpenNull());
  int first = owner.Get();
  // The argument is opened before Reset closes the old descriptor, so the two numbers differ.
  owner.Reset(OpenNull());
  EXPECT_FALSE(IsOpen(first) && first != owner.Get());
  owner.Reset();
  EXPECT_FALSE(owner.Valid());
}

TEST(UniqueFdTest, MovingHandsTheDescriptorOverOnce) {
  UniqueFd first(OpenNull());
  int fd = first.Get();
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.Valid());
  EXPECT_EQ(second.Get(), fd);
  UniqueFd third;
  third = std::move(second);
  EXPECT_EQ(third.Get(), fd);
  // Self-move must not close the descriptor.
  third = std::move(third);
  EXPECT_TRUE(IsOpen(fd));
  int released = third.Release();
  EXPECT_FALSE(third.Valid());
  // After Release closing is the caller's job.
  EXPECT_TRUE(IsOpen(released));
  ::close(released);
}

}  // namespace
}  // namespace qv
