#include "net/protocol_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qv {
namespace {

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
    int state;
    bool registered;
    bool expected;
  };
  const Case cases[] = {
      {"running", kSessionRunning, true, true},
      {"ended before registration", kSessionEnded, false, false},
      {"freed", kSessionEnded, true, false},
      {"the other side finished", kSessionLaunching, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session;
    session.state = c.state;
    session.registered = c.registered;
    EXPECT_EQ(Probe::Await(session), c.expected);
  }
}

TEST(AwaitRunningTest, WaitsWhileLaunching) {
  for (int final_state : {kSessionRunning, kSessionEnded}) {
    SCOPED_TRACE(final_state);
    ClientSession session;
    session.state = kSessionLaunching;
    auto result = std::async(std::launch::async, [&] { return Probe::Await(session); });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    session.state = final_state;
    if (final_state == kSessionRunning) session.registered = true;
    EXPECT_EQ(result.get(), final_state == kSessionRunning);
  }
}

}  // namespace
}  // namespace qv
