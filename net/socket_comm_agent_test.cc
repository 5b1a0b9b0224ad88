/*
 * Exercises SocketCommAgent over real loopback sockets and checks return codes together with the
 * log entries each step leaves. Most tests take a listener from the fixture, connect a
 * SocketClient to the port that BoundPort reports, and then call Accept. Failures the system would
 * not produce on demand come from a SocketApiFaults object given to the agent as its SocketApi.
 * The agent works through a reference to that object, so tests declare it before the listener.
 */
#include "net/socket_comm_agent.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_pair.h"
#include "testing/recording_logger.h"
#include "net/socket_client.h"
#include "testing/socket_api_faults.h"

namespace qv {
namespace {

// Listeners are locals of the tests, so they are destroyed before m_sink, which still has to take
// the line a listener logs when its destructor closes it.
class SocketCommAgentTest : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port. A gtest ASSERT needs a void function, hence EXPECT
  // here: a failed Listen is reported but the listener is still returned.
  std::unique_ptr<SocketCommAgent> StartListener(SocketApi& api = SocketApi::System()) {
    auto listener = std::make_unique<SocketCommAgent>(0, false, api);
    listener->SetLogger(&m_sink);
    EXPECT_EQ(listener->Listen(), 0);
    EXPECT_EQ(listener->IsListening(), 1);
    return listener;
  }
  // The kernel completes the connection from the listen queue, so a test can connect first and
  // call Accept afterwards on the same thread.
  std::unique_ptr<SocketClient> Connect(SocketCommAgent& listener) {
    return std::make_unique<SocketClient>("127.0.0.1", listener.BoundPort(), kFamilyIPv4);
  }

  RecordingLogger m_sink;
};

TEST_F(SocketCommAgentTest, AcceptOnAListenerNeverStartedFailsSilently) {
  SocketCommAgent listener(0, true);
  listener.SetLogger(&m_sink);
  // Starts out non-null, so the null check below proves that a failing Accept resets the caller's
  // pointer.
  std::unique_ptr<CommClient> client = std::make_unique<SocketClient>(UniqueFd(), "stale");
  EXPECT_EQ(listener.Accept(client), -1);
  EXPECT_EQ(client, nullptr);
  EXPECT_TRUE(m_sink.Entries().empty());
  EXPECT_EQ(listener.IsListening(), 0);
}

TEST_F(SocketCommAgentTest, AcceptGivesAClientWithThePeerAddressAndTheListenersSink) {
  auto listener = StartListener();
  auto browser = Connect(*listener);
  ASSERT_EQ(browser->IsConnected(), 1);
  std::unique_ptr<CommClient> accepted;
  ASSERT_EQ(listener->Accept(accepted), 0);
  ASSERT_NE(accepted, nullptr);
  // rfind with position 0 is a prefix test. The peer's port follows the prefix and differs from
  // run to run, so it is not compared.
  EXPECT_EQ(accepted->Describe().rfind("Socket Client(127.0.0.1 : ", 0), 0u);
  // Nobody called SetLogger on the accepted client, so an entry of level 2 in m_sink shows that
  // Accept handed the listener's sink on.
  accepted->ReportBroken(5);
  EXPECT_EQ(m_sink.Entries().back().first, 2);
}

TEST_F(SocketCommAgentTest, ASecondListenerOnAPortInUseLogsBindError) {
  // Has to stay alive through both rounds, as it is what holds the port.
  auto first = StartListener();
  const std::string port = std::to_string(first->BoundPort());
  // A listener on one address names it in the line.
  for (bool any : {false, true}) {
    SCOPED_TRACE(any);
    RecordingLogger sink;
    SocketCommAgent second(first->BoundPort(), any);
    second.SetLogger(&sink);
    EXPECT_EQ(second.Listen(), -1);
    EXPECT_EQ(second.IsListening(), 0);
    const std::string where = any ? "on port " + port : "on 127.0.0.1 port " + port;
    const std::vector<RecordingLogger::Entry> expected = {
        {2, "bind error " + where + ": Address already in use"}};
    EXPECT_EQ(sink.Entries(), expected);
  }
}

TEST_F(SocketCommAgentTest, ListensOnTheOneAddressItIsGiven) {
  // The uint32_t type makes this an address and not the bool other tests pass. The highest byte
  // comes first: 0x7F is 127, then 0, 0 and 1.
  SocketCommAgent listener(0, uint32_t{0x7F000001});  // 127.0.0.1
  listener.SetLogger(&m_sink);
  ASSERT_EQ(listener.Listen(), 0);
  const int port = listener.BoundPort();
  EXPECT_EQ(SocketClient("127.0.0.1", port, kFamilyIPv4).IsConnected(), 1);
  // Linux routes all of 127.0.0.0/8 to the loopback interface, so only the
  // listener's own address tells these two apart.
  EXPECT_EQ(SocketClient("127.0.0.2", port, kFamilyIPv4).IsConnected(), 0);

  SocketCommAgent everywhere(0, SocketCommAgent::kEveryInterface);
  ASSERT_EQ(everywhere.Listen(), 0);
  EXPECT_EQ(SocketClient("127.0.0.2", everywhere.BoundPort(), kFamilyIPv4).IsConnected(), 1);
}

TEST_F(SocketCommAgentTest, AnAddressThatIsNotThisHostsIsABindError) {
  SocketCommAgent listener(0, uint32_t{0xC0000201});  // 192.0.2.1
  listener.SetLogger(&m_sink);
  EXPECT_EQ(listener.Listen(), -1);
  EXPECT_EQ(listener.IsListening(), 0);
  const std::vector<RecordingLogger::Entry> expected = {
      {2, "bind error on 192.0.2.1 port 0: Cannot assign requested address"}};
  EXPECT_EQ(m_sink.Entries(), expected);
}

TEST_F(SocketCommAgentTest, AFailedListenNamesThePortAndTheCause) {
  using Setup = SocketApiFaults::Setup;
  // The last two bind for real, so they take any free port (0).
  struct Case {
    Setup step;
    int error;
    int port;
    const char* text;
  };
  // Failures up to and including the bind read "bind error", later ones "listen error". The tail
  // is the system's text for the errno, so EMFILE ends in "Too many open files". Port 7402 need
  // not be free, because its two rows fail before anything is really bound.
  const Case cases[] = {
      {Setup::kOpenStream, EMFILE, 7402,
       "bind error on port 7402: cannot create socket: Too many open files"},
      {Setup::kBind, EACCES, 7402, "bind error on port 7402: Permission denied"},
      {Setup::kListen, EADDRINUSE, 0, "listen error on port 0: Address already in use"},
      {Setup::kOpenWakeEvent, ENFILE, 0,
       "listen error on port 0: cannot create wake event: Too many open files in system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RecordingLogger sink;
    SocketApiFaults api;
    api.FailNext(c.step, c.error);
    SocketCommAgent listener(c.port, true, api);
    listener.SetLogger(&sink);
    EXPECT_EQ(listener.Listen(), -1);
    EXPECT_EQ(listener.IsListening(), 0);
    const std::vector<RecordingLogger::Entry> expected = {{2, c.text}};
    EXPECT_EQ(sink.Entries(), expected);
  }
}

TEST_F(SocketCommAgentTest, CloseLogsEveryTimeAndStopsListening) {
  // Closing twice is allowed: both calls return 0 and each adds its own line, hence exactly two
  // entries.
  auto listener = StartListener();
  EXPECT_EQ(listener->Close(), 0);
  EXPECT_EQ(listener->Close(), 0);
  EXPECT_EQ(listener->IsListening(), 0);
  EXPECT_EQ(listener->BoundPort(), -1);
  auto entries = m_sink.Entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry, RecordingLogger::Entry(0, "SocketCommAgent closed."));
  }
  std::unique_ptr<CommClient> client;
  EXPECT_EQ(listener->Accept(client), -1);
}

TEST_F(SocketCommAgentTest, CloseFromAnotherThreadEndsABlockedAccept) {
  auto listener = StartListener();
  auto result = std::async(std::launch::async, [&] {
    std::unique_ptr<CommClient> client;
    return listener->Accept(client);
  });
  // Gives the other thread time to block inside Accept. Should Close still come first, Accept
  // finds a closed listener and returns -1 as well, so the result does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener->Close();
  EXPECT_EQ(result.get(), -1);
  EXPECT_FALSE(m_sink.Contains(2, "SocketCommAgent::Accept failed"));
}

TEST_F(SocketCommAgentTest, ThePortIsFreeAgainAfterClose) {
  auto listener = StartListener();
  int port = listener->BoundPort();
  {
    // A served connection that the server closes first leaves the server's
    // side in TIME_WAIT on the port.
    auto browser = Connect(*listener);
    std::unique_ptr<CommClient> accepted;
    ASSERT_EQ(listener->Accept(accepted), 0);
    accepted->Send("bye", 3, 1000000);
    // The side that closes first is the one that keeps TIME_WAIT, so this has to come before the
    // browser goes away.
    accepted->Close();
    char buffer[8];
    browser->Receive(buffer, sizeof buffer, 1000000);
  }
  listener->Close();
  SocketCommAgent again(port, false);
  again.SetLogger(&m_sink);
  // On Linux a bind to a port with a connection in TIME_WAIT fails with EADDRINUSE unless
  // SO_REUSEADDR is set, so this guards quick restarts on the same port.
  EXPECT_EQ(again.Listen(), 0);
  EXPECT_EQ(again.BoundPort(), port);
}

TEST_F(SocketCommAgentTest, TransientAcceptFailuresKeepListening) {
  const int transient[] = {ECONNABORTED, EINTR, EAGAIN, EPROTO, EPERM, ENETUNREACH, ENOBUFS};
  for (int error : transient) {
    SCOPED_TRACE(error);
    // A fresh object per round starts the accept count at zero, which makes the 2 below exact: the
    // injected failure, then the retry that takes the waiting browser, both within one Accept
    // call.
    SocketApiFaults api;
    auto listener = StartListener(api);
    auto browser = Connect(*listener);
    api.FailAccepts({error});
    std::unique_ptr<CommClient> accepted;
    EXPECT_EQ(listener->Accept(accepted), 0);
    EXPECT_NE(accepted, nullptr);
    EXPECT_EQ(api.AcceptCalls(), 2);
    EXPECT_EQ(listener->IsListening(), 1);
  }
  EXPECT_FALSE(m_sink.Contains(2, "SocketCommAgent::Accept failed"));
}

TEST_F(SocketCommAgentTest, OutOfDescriptorsDropsTheWaitingConnectionAndGoesOn) {
  SocketApiFaults api;
  auto listener = StartListener(api);
  auto dropped = Connect(*listener);
  api.FailAccepts({EMFILE});
  // Accept does not return for the dropped connection but waits for another, so it needs its own
  // thread. Left in the queue, that connection would keep the listener readable and the accept
  // failing.
  auto result = std::async(std::launch::async, [&] {
    std::unique_ptr<CommClient> accepted;
    int code = listener->Accept(accepted);
    return std::make_pair(code, accepted != nullptr);
  });
  // The first browser's connection is taken and closed at once.
  char buffer[4];
  EXPECT_EQ(dropped->Receive(buffer, sizeof buffer, 5000000), kCommError);
  // Connects only after the first browser has seen its end, so the drop cannot hit this one.
  auto served = Connect(*listener);
  auto [code, got] = result.get();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(got);
  EXPECT_EQ(listener->IsListening(), 1);
  EXPECT_TRUE(m_sink.Contains(1, "SocketCommAgent::Accept: out of descriptors, connection dropped"));
}

TEST_F(SocketCommAgentTest, OtherAcceptFailuresCloseTheListener) {
  for (int error : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
    SCOPED_TRACE(error);
    // A sink per round keeps the entry count exact. The order matters too: the failure is logged
    // first, then the close it causes.
    RecordingLogger sink;
    SocketApiFaults api;
    SocketCommAgent listener(0, false, api);
    listener.SetLogger(&sink);
    ASSERT_EQ(listener.Listen(), 0);
    auto browser = Connect(listener);
    api.FailAccepts({error});
    std::unique_ptr<CommClient> accepted;
    EXPECT_EQ(listener.Accept(accepted), -1);
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(listener.IsListening(), 0);
    auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], RecordingLogger::Entry(2, "SocketCommAgent::Accept failed"));
    EXPECT_EQ(entries[1], RecordingLogger::Entry(0, "SocketCommAgent closed."));
    EXPECT_EQ(listener.Accept(accepted), -1);
  }
}

// Close can land between the listener turning readable and the accept call;
// the accept then fails on the shut-down socket. That is the normal end of
// accepting, not an accept failure.
class CloseDuringAccept : public SocketApiFaults {
 public:
  // Not owned. Set after construction, because the listener needs this object first.
  SocketCommAgent* listener = nullptr;
  int Accept(int socket, UniqueFd* accepted, std::string* peer) override {
    // A joinable m_closer marks that the first call has happened; later calls go to the base
    // class.
    if (m_closer.joinable()) return SocketApiFaults::Accept(socket, accepted, peer);
    m_closer = std::thread([this] { listener->Close(); });
    while (listener->IsListening() != 0) std::this_thread::yield();
    // On a listener that is still open this errno is logged as a failure, as the test above shows.
    // Here IsListening has already dropped to 0, so the agent must stay silent.
    return EINVAL;
  }
  // Must run before this object is destroyed, since destroying a joinable std::thread ends the
  // program.
  void JoinCloser() {
    if (m_closer.joinable()) m_closer.join();
  }

 private:
  std::thread m_closer;
};

TEST_F(SocketCommAgentTest, CloseJustBeforeTheAcceptCallIsNoAcceptFailure) {
  CloseDuringAccept api;
  auto listener = StartListener(api);
  api.listener = listener.get();
  auto browser = Connect(*listener);
  std::unique_ptr<CommClient> accepted;
  EXPECT_EQ(listener->Accept(accepted), -1);
  // IsListening can turn 0 before Close has written its line, so the closing thread is joined
  // before the entries are read.
  api.JoinCloser();
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(listener->IsListening(), 0);
  auto entries = m_sink.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], RecordingLogger::Entry(0, "SocketCommAgent closed."));
}

TEST_F(SocketCommAgentTest, DestructorOfAListeningAgentCloses) {
  {
    auto listener = StartListener();
  }
  // Nothing here calls Close, so the line can only come from the destructor at the end of the
  // block.
  EXPECT_TRUE(m_sink.Contains(0, "SocketCommAgent closed."));
}

}  // namespace
}  // namespace qv
