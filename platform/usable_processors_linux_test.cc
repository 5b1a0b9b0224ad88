#include "platform/usable_processors.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace qv {
namespace {

// A thread allowed on one processor only counts one, whatever the machine
// has: the count follows the affinity mask, not the machine.
TEST(UsableProcessorsTest, FollowsTheAffinityMask) {
  EXPECT_GE(UsableProcessors(), 1u);
  unsigned narrowed = 0;
  std::thread pinned([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    CPU_ZERO(&allowed);
    CPU_SET(first, &allowed);
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
    narrowed = UsableProcessors();
  });
  pinned.join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace qv
