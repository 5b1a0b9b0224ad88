#include "net/connection_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_wait.h"
#include "testing/recording_logger.h"
#include "net/socket_client.h"
#include "net/socket_comm_agent.h"
#include "net/instance_id_allocator.h"
#include "testing/socket_api_faults.h"
#include "testing/fake_clock.h"
#include "testing/wait_until.h"

namespace qv {
namespace {

// Echoes on the receive side; the send side idles while the session runs.
// Modes change how the receive side misbehaves.
class EchoHandler : public ProtocolHandler {
 public:
  // kSendSideLate: the receive side ends at once and the send side begins
  // waiting for the running state only after that. kReportsIdle: echoes and
  // reports the time between echoes as idle, as a request reader does.
  enum class Mode { kEcho, kThrows, kIgnoresShutdown, kSendSideLate, kReportsIdle };
  // `release` lets a kIgnoresShutdown receive side end; like `endedTotal`
  // it outlives the handler.
  EchoHandler(Mode mode, std::atomic<int>* endedTotal, std::atomic<uint32_t>* release)
      : m_mode(mode), m_endedTotal(endedTotal), m_release(release) {}

  struct Seen {
    int instanceId;
    int bufferId;
    int controllerIndex;
  };

  void ServeReceive(CommClient* client, ClientSession* session) override {
    ++receive_calls;
    if (AwaitRunning(*session)) {
      Record(*session);
      if (m_mode == Mode::kThrows) throw std::runtime_error("handler failed");
      if (m_mode == Mode::kIgnoresShutdown) {
        while (m_release->load() == 0) WaitWhileEqual(*m_release, 0);
      }
      char buffer[256];
      const bool reportsIdle = m_mode == Mode::kReportsIdle;
      while (m_mode != Mode::kSendSideLate && session->State() == SessionState::kRunning) {
        int count = client->Receive(buffer, sizeof buffer, kTimeoutForever);
        if (count < 1) break;
        if (reportsIdle && !session->BeginRequest(std::chrono::steady_clock::now())) break;
        // Stamped before the echo goes out, so that connections answered one
        // after another are idle in that order however the threads are
        // scheduled.
        const auto answered = std::chrono::steady_clock::now();
        client->Send(buffer, count, 1000000);
        if (reportsIdle && !session->MarkIdle(answered)) break;
      }
    }
    Ended();
  }

  void ServeSend(CommClient*, ClientSession* session) override {
    if (m_mode == Mode::kSendSideLate) WaitWhileRunning(*session);
    if (AwaitRunning(*session)) WaitWhileRunning(*session);
    Ended();
  }

  bool IsOwnProtocol(CommClient*) override { return true; }

  std::vector<Seen> Sessions() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_seen;
  }
  Logger* Sink() const { return CurrentLogger(); }

  std::atomic<int> receive_calls{0};
  std::atomic<int> sides_ended{0};

 private:
  // Returns once the session is launching no more and not running, woken by
  // its signal.
  static void WaitWhileRunning(const ClientSession& session) {
    for (;;) {
      uint64_t seen = session.Signals();
      SessionState state = session.State();
      if (state != SessionState::kLaunching && state != SessionState::kRunning) return;
      session.WaitForSignal(seen);
    }
  }
  void Ended() {
    ++sides_ended;
    ++*m_endedTotal;
  }
  void Record(const ClientSession& session) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_seen.push_back({session.instanceId, session.bufferId, session.controllerIndex});
  }

  const Mode m_mode;
  std::atomic<int>* m_endedTotal;
  std::atomic<uint32_t>* m_release;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

class ConnectionServerTest : public testing::Test {
 protected:
  void TearDown() override {
    if (m_capturing) Printed();
    m_server.reset();
  }

  // Standard output is captured from here to the next Printed.
  void Capture() {
    testing::internal::CaptureStdout();
    m_capturing = true;
  }
  std::string Printed() {
    m_capturing = false;
    return testing::internal::GetCapturedStdout();
  }

  void StartServer(EchoHandler::Mode mode = EchoHandler::Mode::kEcho, uint8_t index = 0,
                   int buffer = 0, SocketApi& api = SocketApi::System()) {
    auto listener = std::make_unique<SocketCommAgent>(0, false, api);
    auto handler = std::make_unique<EchoHandler>(mode, &m_endedTotal, &m_release);
    m_listener = listener.get();
    m_handler = handler.get();
    m_server = std::make_unique<ConnectionServer>(std::move(listener), std::move(handler), index,
                                                 buffer, m_instanceIds, *m_clock);
    m_server->SetLogger(&m_sink);
    ASSERT_EQ(m_server->Start(), 0);
    m_port = m_listener->BoundPort();
  }

  std::unique_ptr<SocketClient> Browser() {
    auto browser = std::make_unique<SocketClient>("127.0.0.1", m_port, kFamilyIPv4);
    EXPECT_EQ(browser->IsConnected(), 1);
    return browser;
  }

  // Sends a text and tells whether it came back within the timeout.
  static bool Echoes(SocketClient& browser, const std::string& text, int timeout_us) {
    if (browser.Send(text.data(), static_cast<int>(text.size()), 1000000) !=
        static_cast<int>(text.size())) {
      return false;
    }
    return Answers(browser, text, timeout_us);
  }
  static bool Answers(SocketClient& browser, const std::string& text, int timeout_us) {
    std::string got;
    while (got.size() < text.size()) {
      char buffer[256];
      int count = browser.Receive(buffer, sizeof buffer, timeout_us);
      if (count < 1) return false;
      got.append(buffer, static_cast<size_t>(count));
    }
    return got == text;
  }

  // Releases a kIgnoresShutdown receive side.
  void Release() {
    m_release = 1;
    WakeAllWaiting(m_release);
  }

  RecordingLogger m_sink;
  FakeClock m_fakeClock;              // the server's clock where a test sets m_clock to it
  Clock* m_clock = &Clock::Real();     // set before StartServer
  SocketCommAgent* m_listener = nullptr;
  EchoHandler* m_handler = nullptr;
  InstanceIdAllocator m_instanceIds;  // the servers' IDs; outlives them
  std::unique_ptr<ConnectionServer> m_server;
  int m_port = -1;
  bool m_capturing = false;
  std::atomic<int> m_endedTotal{0};  // sides ended, outlives the handler
  // 1 once released (waited on as the locks wait); outlives the handler.
  std::atomic<uint32_t> m_release{0};
};

// The echo handler reports no idle time, so no connection is asked to leave.
TEST_F(ConnectionServerTest, ServesFiveAtOnceAndASixthWaitsUntilOneEnds) {
  StartServer();
  std::vector<std::unique_ptr<SocketClient>> browsers;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    browsers.push_back(Browser());
    ASSERT_TRUE(Echoes(*browsers.back(), "ping" + std::to_string(i), 5000000));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 5; }));
  auto sixth = Browser();
  ASSERT_EQ(sixth->Send("six", 3, 1000000), 3);
  char buffer[8];
  EXPECT_EQ(sixth->Receive(buffer, sizeof buffer, 300000), kCommTimeout);
  EXPECT_EQ(m_server->ClientCount(), 5u);

  browsers[2]->Close();
  EXPECT_TRUE(Answers(*sixth, "six", 5000000));
  EXPECT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 5; }));
  EXPECT_TRUE(Echoes(*browsers[0], "still", 5000000));
}

// All five slots idle and a sixth browser waiting: the one idle longest is
// closed and the sixth is served; the others stay.
TEST_F(ConnectionServerTest, AWaitingBrowserTakesTheSlotOfTheConnectionIdleLongest) {
  StartServer(EchoHandler::Mode::kReportsIdle);
  std::vector<std::unique_ptr<SocketClient>> browsers;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    browsers.push_back(Browser());
    ASSERT_TRUE(Echoes(*browsers.back(), "ping" + std::to_string(i), 5000000));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 5; }));
  // Browser 0 answered first but is used again: 1 is now idle longest.
  ASSERT_TRUE(Echoes(*browsers[0], "again", 5000000));
  auto sixth = Browser();
  EXPECT_TRUE(Echoes(*sixth, "six", 5000000));
  char buffer[8];
  EXPECT_EQ(browsers[1]->Receive(buffer, sizeof buffer, 5000000), kCommError) << "closed";
  for (int i : {0, 2, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Echoes(*browsers[static_cast<size_t>(i)], "still", 5000000));
  }
  EXPECT_EQ(m_server->ClientCount(), 5u);
}

// A server that gives its port up (the port moved elsewhere) takes no new
// connection but keeps serving those it has until Stop.
TEST_F(ConnectionServerTest, AfterStopAcceptingTheRunningConnectionsAreStillServed) {
  StartServer();
  auto browser = Browser();
  ASSERT_TRUE(Echoes(*browser, "before", 5000000));
  const int port = m_port;
  Capture();
  m_server->StopAccepting();
  EXPECT_FALSE(m_server->IsAcceptRunning());
  EXPECT_TRUE(m_server->ShowsProgressSince(Clock::Real().Now()));  // not stuck: retired
  SocketClient late("127.0.0.1", port, kFamilyIPv4);
  EXPECT_NE(late.IsConnected(), 1);
  EXPECT_TRUE(Echoes(*browser, "after", 5000000));
  EXPECT_EQ(m_server->ClientCount(), 1u);
  m_server->Stop();
  EXPECT_EQ(m_server->ClientCount(), 0u);
  char buffer[8];
  EXPECT_EQ(browser->Receive(buffer, sizeof buffer, 5000000), kCommError);
  EXPECT_EQ(Printed(), "wait 6\n");
  EXPECT_TRUE(m_sink.Contains(0, "Server is shutting down..."));
}

TEST_F(ConnectionServerTest, AFailedListenTellsWhy) {
  SocketCommAgent holder(0, false);
  ASSERT_EQ(holder.Listen(), 0);
  const int taken = holder.BoundPort();
  ConnectionServer server(std::make_unique<SocketCommAgent>(taken, false),
                          std::make_unique<EchoHandler>(EchoHandler::Mode::kEcho, &m_endedTotal,
                                                        &m_release),
                          0, 0, m_instanceIds);
  server.SetLogger(&m_sink);
  EXPECT_EQ(server.ListenFailure(), "");
  EXPECT_EQ(server.Start(), -1);
  EXPECT_EQ(server.ListenFailure(),
            "bind error on 127.0.0.1 port " + std::to_string(taken) + ": Address already in use");
}

TEST_F(ConnectionServerTest, ABrowserClosingEndsBothThreadsAndFreesItsId) {
  StartServer();
  auto browser = Browser();
  ASSERT_TRUE(Echoes(*browser, "hello", 5000000));
  ASSERT_EQ(m_server->ClientCount(), 1u);
  browser->Close();
  ASSERT_TRUE(WaitUntil([&] { return m_handler->sides_ended.load() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
  ASSERT_EQ(m_handler->Sessions().size(), 1u);
  EXPECT_EQ(m_handler->Sessions()[0].instanceId, 1);
  // After 2 to 63 the rotation comes back to 1, and takes it only if free
  // (otherwise it passes on to 64).
  for (int id = 2; id <= 63; ++id) ASSERT_EQ(m_instanceIds.Update(0), id);
  EXPECT_EQ(m_instanceIds.Update(0), 1);
}

TEST_F(ConnectionServerTest, SessionsGetRotatingIdsAndTheServersIndices) {
  StartServer(EchoHandler::Mode::kEcho, 3, 2);
  Capture();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto browser = Browser();
    ASSERT_TRUE(Echoes(*browser, "x", 5000000));
    browser->Close();
    ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
  }
  auto seen = m_handler->Sessions();
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].instanceId, i + 1);
    EXPECT_EQ(seen[i].bufferId, 2);
    EXPECT_EQ(seen[i].controllerIndex, 3);
  }
  EXPECT_EQ(Printed(), "m_instanceIDs 1\r\nm_instanceIDs 2\r\nm_instanceIDs 3\r\n");
}

// The service gives every server the same allocator, which makes an ID
// unique among the connections of all servers.
TEST_F(ConnectionServerTest, ServersSharingAnAllocatorNeverHandOutTheSameId) {
  StartServer();
  auto otherListener = std::make_unique<SocketCommAgent>(0, false);
  auto otherHandler =
      std::make_unique<EchoHandler>(EchoHandler::Mode::kEcho, &m_endedTotal, &m_release);
  SocketCommAgent* otherAgent = otherListener.get();
  EchoHandler* otherEcho = otherHandler.get();
  ConnectionServer other(std::move(otherListener), std::move(otherHandler), 1, 2, m_instanceIds);
  other.SetLogger(&m_sink);
  ASSERT_EQ(other.Start(), 0);
  Capture();
  auto first = Browser();
  ASSERT_TRUE(Echoes(*first, "a", 5000000));
  SocketClient second("127.0.0.1", otherAgent->BoundPort(), kFamilyIPv4);
  ASSERT_TRUE(Echoes(second, "b", 5000000));
  ASSERT_EQ(m_handler->Sessions().size(), 1u);
  ASSERT_EQ(otherEcho->Sessions().size(), 1u);
  EXPECT_EQ(m_handler->Sessions()[0].instanceId, 1);
  EXPECT_EQ(otherEcho->Sessions()[0].instanceId, 2);
  EXPECT_EQ(Printed(), "m_instanceIDs 1\r\nm_instanceIDs 2\r\n");
  second.Close();
  ASSERT_TRUE(WaitUntil([&] { return other.ClientCount() == 0; }));
  other.Stop();
}

TEST_F(ConnectionServerTest, StopWithClientsThatEndPrintsOneWaitLine) {
  StartServer();
  auto first = Browser();
  auto second = Browser();
  ASSERT_TRUE(Echoes(*first, "a", 5000000));
  ASSERT_TRUE(Echoes(*second, "b", 5000000));
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 2; }));
  Capture();
  m_server->Stop();
  EXPECT_EQ(Printed(), "wait 11\n");
  EXPECT_EQ(m_server->ClientCount(), 0u);
  EXPECT_FALSE(m_server->IsAcceptRunning());
  EXPECT_EQ(m_handler->sides_ended.load(), 4);
  auto entries = m_sink.Entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], RecordingLogger::Entry(0, "Server is shutting down..."));
  EXPECT_EQ(entries[1], RecordingLogger::Entry(0, "SocketCommAgent closed."));
  // Both browsers see the end of their connection.
  char buffer[4];
  EXPECT_EQ(first->Receive(buffer, sizeof buffer, 5000000), kCommError);
  EXPECT_EQ(second->Receive(buffer, sizeof buffer, 5000000), kCommError);
  // A second Stop does nothing.
  Capture();
  m_server->Stop();
  EXPECT_EQ(Printed(), "");
  EXPECT_EQ(m_sink.Entries().size(), entries.size());
}

TEST_F(ConnectionServerTest, StopGivesUpOnAClientThatNeverEndsAndTheDestructorWaitsForIt) {
  m_clock = &m_fakeClock;
  StartServer(EchoHandler::Mode::kIgnoresShutdown);
  auto browser = Browser();
  ASSERT_TRUE(WaitUntil([&] { return m_handler->Sessions().size() == 1; }));
  // Runs out each of Stop's one-second rounds as soon as it has begun.
  std::thread timekeeper([this] {
    for (size_t round = 1; round <= 6; ++round) {
      if (!m_fakeClock.AwaitWaitsBegun(round)) return;
      m_fakeClock.Advance(std::chrono::milliseconds(1000));
    }
  });
  Capture();
  m_server->Stop();
  timekeeper.join();
  EXPECT_EQ(Printed(), "wait 6\nwait 5\nwait 4\nwait 3\nwait 2\nwait 1\n");
  EXPECT_EQ(m_fakeClock.Now() - Clock::TimePoint{}, std::chrono::milliseconds(6000));
  EXPECT_EQ(m_server->ClientCount(), 1u);
  EXPECT_EQ(m_handler->sides_ended.load(), 0);

  // Deleting the server now must not leave its threads on freed objects:
  // the destructor returns only once they have ended. The client is let go
  // only once the destructor waits for it.
  std::thread releaser([this] {
    m_fakeClock.AwaitWaitsBegun(7);
    Release();
  });
  m_server.reset();
  EXPECT_EQ(m_endedTotal.load(), 2);
  releaser.join();
}

// With the clock standing still no timed wait can run out, so everything
// here happens on signals alone: the closed connection's two sides end, its
// slot is freed and the accept thread, waiting for room, takes the sixth.
TEST_F(ConnectionServerTest, WithTheClockStoppedAClosedConnectionStillMakesRoomForTheNext) {
  m_clock = &m_fakeClock;
  StartServer();
  std::vector<std::unique_ptr<SocketClient>> browsers;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    browsers.push_back(Browser());
    ASSERT_TRUE(Echoes(*browsers.back(), "ping" + std::to_string(i), 5000000));
  }
  auto sixth = Browser();
  ASSERT_EQ(sixth->Send("six", 3, 1000000), 3);
  // Nobody can be asked to leave (the echo handler reports no idle time):
  // the accept thread waits on the clock for a slot to free.
  ASSERT_TRUE(m_fakeClock.AwaitWaitsBegun(1)) << "the accept thread waits for a free slot";

  browsers[2]->Close();
  EXPECT_TRUE(Answers(*sixth, "six", 5000000));
  EXPECT_EQ(m_handler->sides_ended.load(), 2);
  EXPECT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 5; }));
  EXPECT_TRUE(Echoes(*browsers[0], "still", 5000000));
  EXPECT_EQ(m_fakeClock.Now(), Clock::TimePoint{});
}

TEST_F(ConnectionServerTest, StopOfAServerWhoseStartFailedDoesNothing) {
  SocketCommAgent holder(0, false);
  holder.SetLogger(nullptr);
  ASSERT_EQ(holder.Listen(), 0);
  auto handler = std::make_unique<EchoHandler>(EchoHandler::Mode::kEcho, &m_endedTotal, &m_release);
  ConnectionServer server(std::make_unique<SocketCommAgent>(holder.BoundPort(), false),
                          std::move(handler), 0, 0, m_instanceIds);
  server.SetLogger(&m_sink);
  Capture();
  EXPECT_EQ(server.Start(), -1);
  auto entries = m_sink.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], RecordingLogger::Entry(2, "bind error on 127.0.0.1 port " +
                                                      std::to_string(holder.BoundPort()) +
                                                      ": Address already in use"));
  EXPECT_EQ(entries[1], RecordingLogger::Entry(2, "Failed to start listening"));
  server.Stop();
  EXPECT_EQ(m_sink.Entries().size(), 2u);
  EXPECT_EQ(Printed(), "");
}

TEST_F(ConnectionServerTest, AHandlerThatThrowsStillFreesItsConnection) {
  StartServer(EchoHandler::Mode::kThrows);
  auto browser = Browser();
  ASSERT_TRUE(WaitUntil([&] { return m_handler->Sessions().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
  char buffer[4];
  EXPECT_EQ(browser->Receive(buffer, sizeof buffer, 5000000), kCommError);
  auto again = Browser();
  EXPECT_TRUE(WaitUntil([&] { return m_handler->Sessions().size() == 2; }));
}

TEST_F(ConnectionServerTest, WithoutAFreeIdTheConnectionIsClosedAtOnce) {
  for (int i = 0; i < 64; ++i) ASSERT_NE(m_instanceIds.Update(0), 0);
  StartServer();
  auto browser = Browser();
  char buffer[4];
  EXPECT_EQ(browser->Receive(buffer, sizeof buffer, 5000000), kCommError);
  EXPECT_EQ(m_handler->receive_calls.load(), 0);
  EXPECT_EQ(m_server->ClientCount(), 0u);

  m_instanceIds.Update(40);
  auto served = Browser();
  EXPECT_TRUE(Echoes(*served, "now", 5000000));
  EXPECT_EQ(m_handler->Sessions().back().instanceId, 40);
}

TEST_F(ConnectionServerTest, DestroyingARunningServerEndsEveryThread) {
  StartServer();
  auto first = Browser();
  auto second = Browser();
  ASSERT_TRUE(Echoes(*first, "a", 5000000));
  ASSERT_TRUE(Echoes(*second, "b", 5000000));
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 2; }));
  m_server.reset();
  EXPECT_EQ(m_endedTotal.load(), 4);
  char buffer[4];
  EXPECT_EQ(first->Receive(buffer, sizeof buffer, 5000000), kCommError);
}

TEST_F(ConnectionServerTest, ASideThatStartsWaitingAfterItsPartnerEndedStillEnds) {
  StartServer(EchoHandler::Mode::kSendSideLate);
  auto browser = Browser();
  ASSERT_TRUE(WaitUntil([&] { return m_endedTotal.load() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
  char buffer[4];
  EXPECT_EQ(browser->Receive(buffer, sizeof buffer, 5000000), kCommError);
}

TEST_F(ConnectionServerTest, SetLoggerReachesTheListenerAndTheHandler) {
  StartServer();
  EXPECT_EQ(m_handler->Sink(), &m_sink);
  RecordingLogger other;
  m_server->SetLogger(&other);
  EXPECT_EQ(m_handler->Sink(), &other);
  m_server->Stop();
  EXPECT_TRUE(other.Contains(0, "Server is shutting down..."));
  EXPECT_TRUE(other.Contains(0, "SocketCommAgent closed."));
  EXPECT_FALSE(m_sink.Contains(0, "SocketCommAgent closed."));
}

TEST_F(ConnectionServerTest, AfterAFailedAcceptExistingClientsAreServedAndStopped) {
  SocketApiFaults api;
  StartServer(EchoHandler::Mode::kEcho, 0, 0, api);
  auto browser = Browser();
  ASSERT_TRUE(Echoes(*browser, "one", 5000000));
  api.FailAccepts({EBADF});
  auto refused = Browser();
  ASSERT_TRUE(WaitUntil([&] { return !m_server->IsAcceptRunning(); }));
  EXPECT_TRUE(m_sink.Contains(2, "SocketCommAgent::Accept failed"));
  EXPECT_TRUE(Echoes(*browser, "two", 5000000));
  Capture();
  m_server->Stop();
  EXPECT_EQ(Printed(), "wait 6\n");
  EXPECT_EQ(m_server->ClientCount(), 0u);
}

}  // namespace
}  // namespace qv
