/*
 * Checks that the wait for a running session answers at once when the state is already settled and
 * blocks while it is launching. The first test calls it directly; the other two run it on a second
 * thread, change the session from the test's thread and read the answer from a future.
 */
#include "net/protocol_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qv {
namespace {

// Makes the protected static wait callable; the overrides are there because the base's methods are
// pure virtual.
class Probe : public ProtocolHandler {
 public:
  void ServeReceive(CommClient*, ClientSession*) override {}
  void ServeSend(CommClient*, ClientSession*) override {}
  bool IsOwnProtocol(CommClient*) override { return false; }
  static bool Await(const ClientSession& session) { return AwaitRunning(session); }
};

TEST(AwaitRunningTest, AnswersAtOnceForSettledStates) {
  struct Case {
    const char* name;
    SessionState state;
    bool expected;
  };
  const Case cases[] = {
      {"running", SessionState::kRunning, true},
      {"ended before registration, or freed", SessionState::kEnded, false},
      {"the other side finished", SessionState::kClosing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session;
    session.SetState(c.state);
    EXPECT_EQ(Probe::Await(session), c.expected);
  }
}

TEST(AwaitRunningTest, WaitsWhileLaunching) {
  for (SessionState final_state :
       {SessionState::kRunning, SessionState::kEnded, SessionState::kClosing}) {
    SCOPED_TRACE(static_cast<int>(final_state));
    ClientSession session;
    session.SetState(SessionState::kLaunching);
    // std::launch::async forces a real thread; a deferred call would not start, and wait_for would
    // report deferred instead of timeout.
    auto result = std::async(std::launch::async, [&] { return Probe::Await(session); });
    // Still no answer after 30 ms: the launching state alone does not end the wait.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    session.SetState(final_state);
    EXPECT_EQ(result.get(), final_state == SessionState::kRunning);
  }
}

// A change of the hand-over wakes the wait too; the launch is still going
// on, so it waits on.
TEST(AwaitRunningTest, OtherSignalsDoNotEndTheWait) {
  ClientSession session;
  session.SetState(SessionState::kLaunching);
  auto result = std::async(std::launch::async, [&] { return Probe::Await(session); });
  session.SetHandOver(HandOver::kAwaitingBrowser);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  session.SetState(SessionState::kRunning);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace qv
