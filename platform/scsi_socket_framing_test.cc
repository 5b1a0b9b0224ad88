// The transport's framing (SendBoth, ReceiveAtLeast and the rest) over
// both kinds of connection, on every platform that has them.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/scsi_socket_io.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

enum class Connection { kUnix, kTcp };

std::string ConnectionName(const ::testing::TestParamInfo<Connection>& info) {
  return info.param == Connection::kUnix ? "UnixSocket" : "Tcp";
}

// How a parameter shows in a test's name and in its failures.
void PrintTo(Connection connection, std::ostream* out) {
  *out << (connection == Connection::kUnix ? "Unix socket" : "TCP");
}

// Both ends of a connection made by the transport's own calls.
struct SocketPair {
  explicit SocketPair(Connection connection) {
    std::string error;
    const scsi_socket::Endpoint at = connection == Connection::kUnix
                                         ? scsi_socket::Endpoint::Unix(m_folder.PathOf("s"))
                                         : scsi_socket::Endpoint::Tcp("127.0.0.1", 0);
    UniqueFd listener = scsi_socket::Listen(at, &error);
    EXPECT_TRUE(listener.Valid()) << error;
    const uint16_t port = scsi_socket::BoundTcpPort(listener.Get());
    const scsi_socket::Endpoint bound = at.IsTcp() ? scsi_socket::Endpoint::Tcp("127.0.0.1", port)
                                                   : at;
    near = scsi_socket::ConnectNow(bound, &error);
    EXPECT_TRUE(near.Valid()) << error;
    std::vector<scsi_socket::PollItem> items{{listener.Get(), true}};
    EXPECT_EQ(scsi_socket::Poll(items, 5000), 1);
    far = scsi_socket::Accept(listener.Get());
    EXPECT_TRUE(far.Valid());
  }
  TempFolder m_folder;
  UniqueFd near;
  UniqueFd far;
};

class ScsiSocketFraming : public ::testing::TestWithParam<Connection> {
 protected:
  void SetUp() override {
    if (GetParam() == Connection::kUnix && !scsi_socket::HasUnixSockets()) {
      GTEST_SKIP() << "no Unix stream sockets on this platform";
    }
  }
};

INSTANTIATE_TEST_SUITE_P(BothConnections, ScsiSocketFraming,
                         ::testing::Values(Connection::kUnix, Connection::kTcp), ConnectionName);

std::vector<uint8_t> Pattern(size_t size, uint8_t start) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), start);
  return bytes;
}

// The two pieces arrive as one stream in order, also when they are far
// larger than the socket takes at once (the send then resumes in the middle
// of a piece).
TEST_P(ScsiSocketFraming, SendBothDeliversBothPiecesInOrder) {
  struct Case {
    const char* name;
    size_t first;
    size_t second;
  };
  const std::vector<Case> cases = {
      {"a framing and a chunk", 8, 2048 + 64},
      {"no second piece", 8, 0},
      {"no first piece", 0, 100},
      {"both larger than the socket's buffer", 3 << 20, 5 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(GetParam());
    const std::vector<uint8_t> first = Pattern(c.first, 1);
    const std::vector<uint8_t> second = Pattern(c.second, 101);
    std::vector<uint8_t> received(c.first + c.second);
    bool receivedAll = false;
    std::thread reader([&] {
      receivedAll = scsi_socket::ReceiveAll(pair.far.Get(), received.data(), received.size(), 10000);
    });
    EXPECT_TRUE(scsi_socket::SendBoth(pair.near.Get(), first.data(), first.size(), second.data(),
                                      second.size(), 10000));
    reader.join();
    ASSERT_TRUE(receivedAll);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(received == expected);
  }
}

TEST_P(ScsiSocketFraming, SendBothFailsOnAClosedPeer) {
  if (GetParam() == Connection::kTcp) {
    GTEST_SKIP() << "a TCP send to a closed peer succeeds until the peer's reset comes back";
  }
  SocketPair pair(GetParam());
  pair.far.Reset();
  const std::vector<uint8_t> bytes = Pattern(16, 0);
  EXPECT_FALSE(scsi_socket::SendBoth(pair.near.Get(), bytes.data(), 8, bytes.data() + 8, 8, 1000));
}

// What has arrived fills the first piece, then the second, up to both
// sizes; nothing beyond them is taken from the stream.
TEST_P(ScsiSocketFraming, ReceiveAtLeastTakesWhatHasArrivedUpToBothPieces) {
  struct Case {
    const char* name;
    size_t sent;
    size_t secondSize;
    long expected;
  };
  const std::vector<Case> cases = {
      {"framing and data together", 8 + 30, 64, 38},
      {"framing alone", 8, 64, 8},
      {"more than both pieces hold", 8 + 100, 64, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(GetParam());
    const std::vector<uint8_t> sent = Pattern(c.sent, 1);
    ASSERT_TRUE(scsi_socket::SendAll(pair.far.Get(), sent.data(), sent.size(), 1000));
    uint8_t head[8] = {};
    std::vector<uint8_t> rest(c.secondSize, 0);
    const long got = scsi_socket::ReceiveAtLeast(pair.near.Get(), head, sizeof head, rest.data(),
                                                 rest.size(), 8, 1000);
    ASSERT_EQ(got, c.expected);
    EXPECT_TRUE(std::equal(head, head + 8, sent.begin()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + (got - 8), sent.begin() + 8));
    const size_t left = c.sent - static_cast<size_t>(got);
    std::vector<uint8_t> after(left);
    EXPECT_TRUE(scsi_socket::ReceiveAll(pair.near.Get(), after.data(), left, 1000));
    EXPECT_TRUE(std::equal(after.begin(), after.end(), sent.begin() + got));
  }
}

// A framing that comes in pieces is awaited until it is whole.
TEST_P(ScsiSocketFraming, ReceiveAtLeastWaitsForTheRestOfTheFirstPiece) {
  SocketPair pair(GetParam());
  const std::vector<uint8_t> sent = Pattern(8 + 4, 1);
  ASSERT_TRUE(scsi_socket::SendAll(pair.far.Get(), sent.data(), 3, 1000));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scsi_socket::SendAll(pair.far.Get(), sent.data() + 3, sent.size() - 3, 1000);
  });
  uint8_t head[8] = {};
  uint8_t rest[16] = {};
  const long got =
      scsi_socket::ReceiveAtLeast(pair.near.Get(), head, sizeof head, rest, sizeof rest, 8, 5000);
  writer.join();
  ASSERT_GE(got, 8);
  EXPECT_TRUE(std::equal(head, head + 8, sent.begin()));
}

TEST_P(ScsiSocketFraming, ReceiveAtLeastFailsWhenTheRestNeverComes) {
  struct Case {
    const char* name;
    bool closePeer;
  };
  const std::vector<Case> cases = {{"peer closes after part of it", true},
                                   {"peer stays silent past the time-out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(GetParam());
    const uint8_t part[3] = {1, 2, 3};
    ASSERT_TRUE(scsi_socket::SendAll(pair.far.Get(), part, sizeof part, 1000));
    if (c.closePeer) pair.far.Reset();
    uint8_t head[8] = {};
    uint8_t rest[16] = {};
    EXPECT_EQ(scsi_socket::ReceiveAtLeast(pair.near.Get(), head, sizeof head, rest, sizeof rest, 8,
                                          50),
              scsi_socket::kFailed);
  }
}

}  // namespace
}  // namespace qv
