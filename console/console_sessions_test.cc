/*
 * Tests the session table with a fake clock, so that the idle and absolute limits are reached
 * without waiting. Sessions are opened and then looked up by token; as each successful Find also
 * counts as a use, a lookup in these tests changes when the session ends.
 */
#include "console/console_sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/fake_clock.h"

namespace qv {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class ConsoleSessionsTest : public ::testing::Test {
 protected:
  FakeClock clock;
  ConsoleSessions sessions{clock};
};

TEST_F(ConsoleSessionsTest, TokensAreLongRandomAndOpenTheirSession) {
  std::set<std::string> tokens;
  for (int i = 0; i < 20; ++i) {
    const std::string token = sessions.Open("admin", "s1");
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.insert(token);
  }
  // A set drops duplicates, so 20 entries mean that all tokens differ.
  EXPECT_EQ(tokens.size(), 20u);
  const auto session = sessions.Find(*tokens.begin());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user, "admin");
  EXPECT_EQ(session->stamp, "s1");
}

TEST_F(ConsoleSessionsTest, UnknownAndMalformedTokensFindNothing) {
  const std::string token = sessions.Open("admin", "s1");
  std::string other = token;
  // Changes one digit and stays well formed, so this probe fails in the table and not in the
  // format check.
  other[10] = other[10] == 'a' ? 'b' : 'a';
  for (const std::string& probe : {other, token.substr(1), token + "0", std::string(),
                                   std::string(64, 'G'), std::string(64, 'A')}) {
    EXPECT_FALSE(sessions.Find(probe)) << probe;
  }
}

TEST_F(ConsoleSessionsTest, IdleLimitEndsASessionAndUseKeepsItAlive) {
  const std::string token = sessions.Open("admin", "s1");
  clock.Advance(minutes(14));
  EXPECT_TRUE(sessions.Find(token));
  // 28 minutes after opening but 14 after the last use, so the session lives. The next step of 15
  // minutes meets the idle limit exactly and ends it.
  clock.Advance(minutes(14));
  EXPECT_TRUE(sessions.Find(token)) << "used 14 minutes ago";
  clock.Advance(minutes(15));
  EXPECT_FALSE(sessions.Find(token));
  EXPECT_FALSE(sessions.Find(token)) << "an ended session stays ended";
}

TEST_F(ConsoleSessionsTest, AbsoluteLimitEndsEvenABusySession) {
  const std::string token = sessions.Open("admin", "s1");
  // 47 steps of 10 minutes make 470, with the idle limit never reached; the step after the loop
  // makes 480, exactly 8 hours.
  for (int i = 0; i < 47; ++i) {
    clock.Advance(minutes(10));
    ASSERT_TRUE(sessions.Find(token)) << i;
  }
  clock.Advance(minutes(10));
  EXPECT_FALSE(sessions.Find(token)) << "8 hours after sign-in";
}

TEST_F(ConsoleSessionsTest, CloseAndCloseAllOfEndSessions) {
  const std::string a = sessions.Open("admin", "s1");
  const std::string b = sessions.Open("admin", "s1");
  const std::string c = sessions.Open("ops", "s2");
  sessions.Close(a);
  EXPECT_FALSE(sessions.Find(a));
  EXPECT_TRUE(sessions.Find(b));
  sessions.CloseAllOf("admin");
  EXPECT_FALSE(sessions.Find(b));
  EXPECT_TRUE(sessions.Find(c));
}

TEST_F(ConsoleSessionsTest, TheTableIsBoundedAndGivesUpTheLeastRecentlyUsed) {
  const std::string first = sessions.Open("admin", "s1");
  const std::string second = sessions.Open("admin", "s1");
  clock.Advance(minutes(1));
  // This use makes `first` a minute younger than `second`, which is now the one used longest ago.
  EXPECT_TRUE(sessions.Find(first));
  // Opens 255 more, 257 in all with the two above; the last one exceeds the limit of 256 and
  // pushes out `second`.
  for (std::size_t i = 2; i < ConsoleSessions::kMaxSessions + 1; ++i) sessions.Open("admin", "s1");
  EXPECT_EQ(sessions.Count(), ConsoleSessions::kMaxSessions);
  EXPECT_TRUE(sessions.Find(first));
  EXPECT_FALSE(sessions.Find(second));
}

}  // namespace
}  // namespace qv
