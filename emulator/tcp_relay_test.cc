/*
 * Exercises the relay against a real listening socket on the local machine, with the test itself
 * playing the server. A relay connects first and the test then accepts the other end, all on one
 * thread. Bytes are compared in both directions, including what happens once the server has
 * closed. Address parsing is covered separately by a table that needs no network.
 */
#include "emulator/tcp_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/socket_comm_agent.h"

namespace qv {
namespace {

// Collects until the relay ends or `want` bytes came; waits (briefly) only
// while nothing is ready.
std::string CollectAll(TcpRelay& relay, size_t want, bool* ended) {
  std::string got;
  char buffer[1000];
  *ended = false;
  // Only empty polls count towards the limit, so a steady flow is never cut off, while a relay
  // that stays silent gives up after 5000 waits of at least 1 ms each instead of hanging the test.
  for (int idle = 0; idle < 5000 && got.size() < want;) {
    long count = relay.Collect(buffer, sizeof buffer);
    if (count < 0) {
      *ended = true;
      break;
    }
    if (count == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    got.append(buffer, static_cast<size_t>(count));
  }
  return got;
}

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_listener.Listen(), 0);
    // The port is read back after Listen, so the tests depend on no fixed number.
    m_port = m_listener.BoundPort();
    ASSERT_GT(m_port, 0);
  }
  // Called after the relay has connected. That order works on one thread because the system
  // completes a connection to a listening socket before it is accepted.
  std::unique_ptr<CommClient> AcceptRelayed() {
    std::unique_ptr<CommClient> peer;
    EXPECT_EQ(m_listener.Accept(peer), 0);
    return peer;
  }

  SocketCommAgent m_listener{0, false};
  int m_port = 0;
};

TEST_F(TcpRelayTest, PassesBytesThroughUntilTheServerCloses) {
  std::unique_ptr<TcpRelay> relay = TcpRelay::Connect("127.0.0.1", m_port);
  ASSERT_NE(relay, nullptr);
  std::unique_ptr<CommClient> server = AcceptRelayed();
  ASSERT_NE(server, nullptr);

  char buffer[64];
  EXPECT_EQ(relay->Collect(buffer, sizeof buffer), 0) << "nothing yet, no waiting";
  ASSERT_TRUE(relay->Deliver("GET / HTTP/1.0\r\n\r\n", 18));
  std::string request(18, '\0');
  ASSERT_EQ(server->Receive(request.data(), 18, 5'000'000), 18);
  EXPECT_EQ(request, "GET / HTTP/1.0\r\n\r\n");

  std::string answer(5000, '\0');
  // Multiplying by 7 runs through all 256 byte values, zero included, so treating the data as text
  // would show. At 5000 bytes the answer also needs several reads of the 1000-byte buffer.
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i * 7);
  ASSERT_EQ(server->Send(answer.data(), static_cast<int>(answer.size()), 5'000'000), 5000);
  // Closed before anything is collected: the relay still has to hand over the bytes already sent
  // before it reports the end.
  server->Close();

  bool ended = false;
  // Asking for one byte more than the answer keeps the loop running until the end is seen; with
  // exactly 5000 it would stop before that.
  EXPECT_EQ(CollectAll(*relay, answer.size() + 1, &ended), answer);
  EXPECT_TRUE(ended);
  EXPECT_EQ(relay->Collect(buffer, sizeof buffer), -1) << "stays ended";
  EXPECT_FALSE(relay->Deliver("x", 1));
}

TEST_F(TcpRelayTest, EachRelayHasItsOwnConnection) {
  std::unique_ptr<TcpRelay> first = TcpRelay::Connect("127.0.0.1", m_port);
  std::unique_ptr<CommClient> first_peer = AcceptRelayed();
  std::unique_ptr<TcpRelay> second = TcpRelay::Connect("localhost", m_port);
  std::unique_ptr<CommClient> second_peer = AcceptRelayed();
  ASSERT_TRUE(first && second && first_peer && second_peer);
  // The second connection is served first, so relays that shared or swapped connections would
  // return the wrong word.
  ASSERT_EQ(second_peer->Send("two", 3, 5'000'000), 3);
  ASSERT_EQ(first_peer->Send("one", 3, 5'000'000), 3);
  bool ended = false;
  EXPECT_EQ(CollectAll(*first, 3, &ended), "one");
  EXPECT_EQ(CollectAll(*second, 3, &ended), "two");
}

// Listening and closing again yields a port number on which this test no longer listens, so the
// connection attempt should be turned down.
TEST(TcpRelayConnectTest, UnreachableServerGivesNoRelay) {
  SocketCommAgent closed(0, false);
  ASSERT_EQ(closed.Listen(), 0);
  int port = closed.BoundPort();
  closed.Close();
  EXPECT_EQ(TcpRelay::Connect("127.0.0.1", port), nullptr);
}

TEST(ParseRelayAddressTest, AcceptsHostColonPortOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // The cases sit on both sides of the port range, 1 and 65535 against 0 and 65536. "0000080" has
  // a valid value but more than five digits, and "+80" is refused for its sign.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:1", true, "localhost", 1},
      {"web.example:65535", true, "web.example", 65535},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {":80", false, "", 0},
      {"host", false, "", 0},
      {"host:8o", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:+80", false, "", 0},
      {"host:0000080", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    int port = 0;
    ASSERT_EQ(ParseRelayAddress(c.text, &host, &port), c.ok);
    // Host and port are compared only for accepted texts, as a refusal does not set them.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace qv
