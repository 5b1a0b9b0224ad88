#include "net/eviction_policy.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

using Candidate = EvictionPolicy::Candidate;

Clock::TimePoint At(int seconds) { return Clock::TimePoint{} + std::chrono::seconds(seconds); }
Candidate Idle(int since) { return {"127.0.0.1", {true, true, At(since), false}}; }
Candidate Busy(int idleBegan) { return {"127.0.0.1", {true, false, At(idleBegan), false}}; }
Candidate Leaving(bool idle) { return {"127.0.0.1", {true, idle, At(0), true}}; }
Candidate Relay() { return {"127.0.0.1", {}}; }

TEST(EvictionPolicyTest, Choices) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"the longest idle of several idle", {Idle(5), Idle(2), Idle(9), Idle(3), Idle(7)}, 1},
      {"idle beats busy whose idle began earlier", {Busy(1), Busy(0), Idle(8), Busy(2)}, 2},
      {"all busy: nobody", {Busy(4), Busy(3), Busy(6)}, std::nullopt},
      {"relayed streams are never chosen", {Relay(), Relay(), Relay()}, std::nullopt},
      {"relayed streams are passed over", {Relay(), Busy(9), Relay(), Idle(9)}, 3},
      {"one already leaving while busy: nobody else", {Idle(1), Leaving(false), Idle(2)},
       std::nullopt},
      {"one already leaving while idle: nobody else", {Leaving(true), Idle(0)}, std::nullopt},
      {"equal idle starts: the first in the table", {Idle(4), Idle(4)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EvictionPolicy::Choose(c.candidates), c.chosen);
  }
}

}  // namespace
}  // namespace qv
