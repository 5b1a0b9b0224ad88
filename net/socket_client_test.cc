/*
 * Checks the result codes, timeouts and closing rules of SocketClient, mostly over a real TCP
 * connection on the loopback interface. The fixture gives each of its tests a fresh connected
 * pair, with `server()` as the accepted end and `browser()` as the outgoing one. Later tests build
 * clients directly from a descriptor or a host name. The last two put a SocketApiFaults under the
 * pair to script send and wait results that a real socket would not give on demand.
 */
#include "net/socket_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/loopback_pair.h"
#include "testing/recording_logger.h"
#include "testing/socket_api_faults.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

class SocketClientTest : public testing::Test {
 protected:
  void SetUp() override {
    m_pair = LoopbackPair::Make();
    // A fatal failure here makes gtest skip the test body, so the accessors below never
    // dereference a missing client.
    ASSERT_TRUE(m_pair.Ready());
  }
  CommClient& server() { return *m_pair.accepted; }
  SocketClient& browser() { return *m_pair.outgoing; }

  LoopbackPair m_pair;
};

TEST_F(SocketClientTest, BytesTravelBothWays) {
  char buffer[16] = {};
  ASSERT_EQ(browser().Send("hello", 5, kTimeoutForever), 5);
  ASSERT_EQ(server().Receive(buffer, sizeof buffer, kTimeoutForever), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  ASSERT_EQ(server().Send("back", 4, 1000000), 4);
  ASSERT_EQ(browser().Receive(buffer, sizeof buffer, 1000000), 4);
  EXPECT_EQ(std::string(buffer, 4), "back");
}

TEST_F(SocketClientTest, PeekLeavesTheBytesQueued) {
  char buffer[16] = {};
  ASSERT_EQ(browser().Send("GET /", 5, kTimeoutForever), 5);
  // Peek goes through the wait and reads without consuming, so the Receive below gets all five
  // bytes again, not just the two after "GET".
  ASSERT_EQ(server().Peek(buffer, 3, 1000000), 3);
  EXPECT_EQ(std::string(buffer, 3), "GET");
  ASSERT_EQ(server().Receive(buffer, sizeof buffer, 1000000), 5);
  EXPECT_EQ(std::string(buffer, 5), "GET /");
}

TEST_F(SocketClientTest, WaitsWithoutDataTimeOutAfterTheirTimeout) {
  struct Case {
    const char* name;
    bool peek;
    int timeout_us;
  };
  // A timeout of 0 is valid: Receive finds nothing queued and the wait then reports a timeout at
  // once. Peek goes directly to the wait.
  const Case cases[] = {
      {"receive", false, 300000}, {"peek", true, 300000}, {"short peek", true, 1}, {"zero", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[8];
    auto started = Clock::now();
    int result = c.peek ? server().Peek(buffer, sizeof buffer, c.timeout_us)
                        : server().Receive(buffer, sizeof buffer, c.timeout_us);
    EXPECT_EQ(result, kCommTimeout);
    // Only a lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(Clock::now() - started, std::chrono::microseconds(c.timeout_us));
  }
}

TEST_F(SocketClientTest, NegativeTimeoutsOtherThanForeverAreErrors) {
  char buffer[8];
  // Values below -1 skip the immediate transfer, so the wait itself has to reject them; the byte
  // in the Send below is not sent either.
  EXPECT_EQ(server().Receive(buffer, sizeof buffer, -2), kCommError);
  EXPECT_EQ(server().Send("x", 1, -5), kCommError);
}

TEST_F(SocketClientTest, ReceiveAfterThePeerClosedIsAnError) {
  browser().Close();
  char buffer[8];
  // End of stream reads as 0 bytes, which becomes kCommError because a result of 0 is kept for a
  // client that is not connected. Neither call clears the connected flag, so the owner still has
  // to call Close.
  EXPECT_EQ(server().Receive(buffer, sizeof buffer, 1000000), kCommError);
  EXPECT_EQ(server().Peek(buffer, sizeof buffer, 1000000), kCommError);
  EXPECT_EQ(server().IsConnected(), 1);
}

TEST_F(SocketClientTest, SendingToAGonePeerFailsWithoutEndingTheProcess) {
  browser().Close();
  std::string chunk(65536, 'z');
  int result = 1;
  // The first sends may succeed, because the kernel buffers them before the peer's reset arrives;
  // the loop goes on until one fails. Without protection from SIGPIPE the failing send would kill
  // the process.
  for (int i = 0; i < 50 && result > 0; ++i) {
    result = server().Send(chunk.data(), static_cast<int>(chunk.size()), 1000000);
  }
  EXPECT_LT(result, 1);
}

TEST_F(SocketClientTest, ClosedClientReturnsZeroForEveryTransfer) {
  ASSERT_EQ(server().Close(), 0);
  char buffer[8];
  // The connected flag is tested before any wait, so even an endless timeout returns immediately.
  EXPECT_EQ(server().Receive(buffer, sizeof buffer, kTimeoutForever), 0);
  EXPECT_EQ(server().Peek(buffer, sizeof buffer, kTimeoutForever), 0);
  EXPECT_EQ(server().Send("x", 1, kTimeoutForever), 0);
  EXPECT_EQ(server().IsConnected(), 0);
  EXPECT_EQ(server().Shutdown(), 0);
}

TEST_F(SocketClientTest, SendOfZeroBytesIsMinusOne) {
  // A zero length skips the immediate send, and the send after the wait counts as success only if
  // it moved more than 0 bytes.
  EXPECT_EQ(server().Send("", 0, 1000000), -1);
}

TEST_F(SocketClientTest, CloseCountsEveryCall) {
  EXPECT_EQ(server().Close(), 0);
  // The first Close returns 0 but is counted, so the second returns 2, not 1.
  EXPECT_EQ(server().Close(), 2);
  EXPECT_EQ(server().Close(), 3);
}

TEST_F(SocketClientTest, ShutdownWakesABlockedReceiveAndKeepsTheClientOpen) {
  int result = 0;
  std::thread reader([&] {
    char buffer[8];
    result = server().Receive(buffer, sizeof buffer, kTimeoutForever);
  });
  // Gives the reader time to block. If it is slower than that, Receive meets the end of stream
  // instead and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server().Shutdown(), 0);
  // Join before reading `result`, which is a plain int, and before Close, which must not run while
  // another thread is inside Receive.
  reader.join();
  EXPECT_EQ(result, kCommError);
  EXPECT_EQ(server().IsConnected(), 1);
  EXPECT_EQ(server().Close(), 0);
}

TEST_F(SocketClientTest, DescribeShowsPeerAndDescriptorInHex) {
  std::string text = server().Describe();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Socket Client(127.0.0.1 : ", 0), 0u) << text;
  EXPECT_EQ(text.back(), ')');
  server().Close();
  EXPECT_EQ(server().Describe(), text) << "the handle stays in the text after Close";
}

TEST(SocketClientDescribeTest, FormatsThePeerNameAndHandle) {
  struct Case {
    const char* peer;
    bool open;
  };
  // An open socket counts as connected even though it was never connected to a peer: the
  // constructor only looks at whether the descriptor is valid. The closed rows print -1 as
  // ffffffff.
  const Case cases[] = {{"192.168.1.7", true}, {"", true}, {"", false}, {"10.0.0.1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    UniqueFd fd;
    if (c.open) {
      ASSERT_EQ(SocketApi::System().OpenStream(false, &fd), 0);
    }
    char hex[16];
    // Format the number before the move below, which takes the descriptor out of `fd`.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(fd.Get()));
    SocketClient client(std::move(fd), c.peer);
    EXPECT_EQ(client.IsConnected(), c.open ? 1 : 0);
    EXPECT_EQ(client.Describe(), std::string("Socket Client(") + c.peer + " : " + hex + ")");
  }
}

TEST(SocketClientDescribeTest, HasNoLengthLimit) {
  std::string long_peer(3000, 'p');
  SocketClient named(UniqueFd(), long_peer);
  EXPECT_EQ(named.Describe(), "Socket Client(" + long_peer + " : ffffffff)");
}

TEST(SocketClientOutgoingTest, FailedConnectionsAreNotConnected) {
  struct Case {
    const char* host;
    int port;
  };
  // A port that was just free: nothing listens there.
  SocketCommAgent probe(0, false);
  probe.SetLogger(nullptr);
  ASSERT_EQ(probe.Listen(), 0);
  // Read the port before Close; afterwards BoundPort returns -1.
  int closed_port = probe.BoundPort();
  probe.Close();
  const Case cases[] = {{"no-such-host.invalid", 80}, {"", 80}, {"127.0.0.1", closed_port}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    SocketClient client(c.host, c.port, kFamilyIPv4);
    EXPECT_EQ(client.IsConnected(), 0);
    char buffer[4];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, 0), 0);
    // The peer name is set only after a successful connect, so it is empty here. The handle is not
    // compared: it is -1 if no socket was opened, but keeps the old number after a refused
    // connect.
    EXPECT_EQ(client.Describe().rfind("Socket Client( : ", 0), 0u) << client.Describe();
  }
}

TEST(SocketClientOutgoingTest, ConnectsByName) {
  SocketCommAgent listener(0, false);
  listener.SetLogger(nullptr);
  ASSERT_EQ(listener.Listen(), 0);
  // No Accept is needed, as the kernel completes the handshake for connections in the listener's
  // backlog. Describe shows the name as passed, not the resolved address.
  SocketClient client("localhost", listener.BoundPort(), kFamilyIPv4);
  EXPECT_EQ(client.IsConnected(), 1);
  EXPECT_EQ(client.Describe().rfind("Socket Client(localhost : ", 0), 0u);
}

TEST(SocketClientTimingsTest, ReportsTheFixedFigures) {
  SocketClient client(UniqueFd(), "");
  double record[2] = {0, 0};
  EXPECT_EQ(client.GetTimings(record), 0);
  EXPECT_EQ(record[0], 2000.0);
  EXPECT_EQ(record[1], 1000.0);
}

TEST(SocketClientReportBrokenTest, ClosesAndLogsTheCode) {
  LoopbackPair pair = LoopbackPair::Make();
  ASSERT_TRUE(pair.Ready());
  RecordingLogger sink;
  pair.accepted->SetLogger(&sink);
  std::string described = pair.accepted->Describe();
  // The code comes back unchanged, so a caller can return the result of ReportBroken directly; the
  // log prints it in hex without a prefix.
  EXPECT_EQ(pair.accepted->ReportBroken(0x2746), 0x2746);
  EXPECT_EQ(pair.accepted->IsConnected(), 0);
  EXPECT_TRUE(sink.Contains(2, described + " Broken with error code 2746"));
}

TEST(SocketClientFaultTest, SendThatTakesPartOfTheBufferIsMinusOne) {
  SocketApiFaults api;
  LoopbackPair pair = LoopbackPair::Make(api);
  ASSERT_TRUE(pair.Ready());
  struct Case {
    long faked;
    int expected;
  };
  // Send succeeds only if the whole length was taken: 10 of 10 gives 10, while 3 of 10 gives -1
  // and not 3. Errors arrive as negated errno values and also end as -1.
  const Case cases[] = {{3, -1}, {0, -1}, {-32 /* EPIPE */, -1}, {10, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faked);
    api.FakeSends({c.faked});
    EXPECT_EQ(pair.accepted->Send("0123456789", 10, 1000000), c.expected);
  }
}

TEST(SocketClientFaultTest, FailedWaitsGiveTheirCodes) {
  SocketApiFaults api;
  LoopbackPair pair = LoopbackPair::Make(api);
  ASSERT_TRUE(pair.Ready());
  char buffer[4];
  // Used up in order, one per call: Receive gets the first error, the first Send the timeout and
  // the second Send the last error.
  api.FakeWaits({SocketWait::kError, SocketWait::kTimeout, SocketWait::kError});
  EXPECT_EQ(pair.accepted->Receive(buffer, sizeof buffer, 1000), kCommError);
  EXPECT_EQ(pair.accepted->Send("x", 1, 1000), kCommTimeout);
  EXPECT_EQ(pair.accepted->Send("x", 1, 1000), kCommError);
}

}  // namespace
}  // namespace qv
