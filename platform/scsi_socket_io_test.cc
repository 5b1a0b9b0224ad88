/*
 * Checks the socket calls against real kernel sockets: connected Unix pairs for moving bytes, and
 * loopback TCP for listening, connecting and error texts. Most tests run both ends on one thread,
 * sending first so that the bytes wait in the socket buffer. A second thread appears only where
 * the sender would fill that buffer or where bytes must arrive late. Transfers carry a time-out,
 * so a missing byte ends in a failed check and not in a hang.
 */
#include "platform/scsi_socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

// Both ends of a connected Unix stream pair, blocking like the transport's.
struct SocketPair {
  // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does not
  // allow. If the call fails, both ends stay at -1.
  SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near.Reset(fds[0]);
    far.Reset(fds[1]);
  }
  UniqueFd near;
  UniqueFd far;
};

// The values wrap after 255, so large buffers repeat every 256 bytes.
std::vector<uint8_t> Pattern(size_t size, uint8_t start) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), start);
  return bytes;
}

// The two pieces arrive as one stream in order, also when they are far
// larger than the socket takes at once (the send then resumes in the middle
// of a piece).
TEST(ScsiSocketIo, SendBothDeliversBothPiecesInOrder) {
  struct Case {
    const char* name;
    size_t first;
    size_t second;
  };
  // The last case sends 3 MiB and 5 MiB, so the send has to stop and resume many times, in both
  // pieces.
  const std::vector<Case> cases = {
      {"a framing and a chunk", 8, 2048 + 64},
      {"no second piece", 8, 0},
      {"no first piece", 0, 100},
      {"both larger than the socket's buffer", 3 << 20, 5 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    const std::vector<uint8_t> first = Pattern(c.first, 1);
    // Starts at 101 where the first piece starts at 1, so swapped pieces or a wrong seam show:
    // after 8 bytes the stream must jump from 8 to 101.
    const std::vector<uint8_t> second = Pattern(c.second, 101);
    std::vector<uint8_t> received(c.first + c.second);
    bool receivedAll = false;
    // Reads at the same time as the send below; with nobody reading, the 8 MiB case would fill the
    // buffer and run into the time-out.
    std::thread reader([&] {
      receivedAll = scsi_socket::ReceiveAll(pair.far.Get(), received.data(), received.size(), 10000);
    });
    // Must not be an ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the program.
    EXPECT_TRUE(scsi_socket::SendBoth(pair.near.Get(), first.data(), first.size(), second.data(),
                                      second.size(), 10000));
    // The join also makes `receivedAll` and `received` safe to read on this thread.
    reader.join();
    ASSERT_TRUE(receivedAll);
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(received == expected);
  }
}

TEST(ScsiSocketIo, SendBothFailsOnAClosedPeer) {
  SocketPair pair;
  // With the far end closed the send fails with EPIPE. If it raised SIGPIPE instead, the whole
  // test program would die.
  pair.far.Reset();
  const std::vector<uint8_t> bytes = Pattern(16, 0);
  EXPECT_FALSE(scsi_socket::SendBoth(pair.near.Get(), bytes.data(), 8, bytes.data() + 8, 8, 1000));
}

// What has arrived fills the first piece, then the second, up to both
// sizes; nothing beyond them is taken from the stream.
TEST(ScsiSocketIo, ReceiveAtLeastTakesWhatHasArrivedUpToBothPieces) {
  struct Case {
    const char* name;
    size_t sent;
    size_t secondSize;
    long expected;
  };
  // In the last case 108 bytes are sent and the pieces hold 8 + 64 = 72, so 36 must still be in
  // the stream.
  const std::vector<Case> cases = {
      {"framing and data together", 8 + 30, 64, 38},
      {"framing alone", 8, 64, 8},
      {"more than both pieces hold", 8 + 100, 64, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    const std::vector<uint8_t> sent = Pattern(c.sent, 1);
    // Everything is in the buffer before the receive starts, which is why an exact count can be
    // expected below.
    ASSERT_TRUE(scsi_socket::SendAll(pair.far.Get(), sent.data(), sent.size(), 1000));
    uint8_t head[8] = {};
    std::vector<uint8_t> rest(c.secondSize, 0);
    const long got = scsi_socket::ReceiveAtLeast(pair.near.Get(), head, sizeof head, rest.data(),
                                                 rest.size(), 8, 1000);
    ASSERT_EQ(got, c.expected);
    EXPECT_TRUE(std::equal(head, head + 8, sent.begin()));
    EXPECT_TRUE(std::equal(rest.begin(), rest.begin() + (got - 8), sent.begin() + 8));
    // 0 in the first two cases, where ReceiveAll must succeed without waiting for bytes.
    const size_t left = c.sent - static_cast<size_t>(got);
    std::vector<uint8_t> after(left);
    EXPECT_TRUE(scsi_socket::ReceiveAll(pair.near.Get(), after.data(), left, 1000));
    EXPECT_TRUE(std::equal(after.begin(), after.end(), sent.begin() + got));
  }
}

// A framing that comes in pieces is awaited until it is whole.
TEST(ScsiSocketIo, ReceiveAtLeastWaitsForTheRestOfTheFirstPiece) {
  SocketPair pair;
  const std::vector<uint8_t> sent = Pattern(8 + 4, 1);
  // Only 3 of the 8 framing bytes at first; the other 5 follow with the 4 data bytes.
  ASSERT_TRUE(scsi_socket::SendAll(pair.far.Get(), sent.data(), 3, 1000));
  std::thread writer([&] {
    // Gives the receiver time to take the 3 bytes and wait again. Should it start later than that,
    // the checks still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scsi_socket::SendAll(pair.far.Get(), sent.data() + 3, sent.size() - 3, 1000);
  });
  uint8_t head[8] = {};
  uint8_t rest[16] = {};
  const long got =
      scsi_socket::ReceiveAtLeast(pair.near.Get(), head, sizeof head, rest, sizeof rest, 8, 5000);
  // Joined before the ASSERT, whose early return would otherwise leave the thread joinable.
  writer.join();
  // Between 8 and 12 is right: only the framing is waited for, and data bytes count if they are
  // already there.
  ASSERT_GE(got, 8);
  EXPECT_TRUE(std::equal(head, head + 8, sent.begin()));
}

TEST(ScsiSocketIo, ReceiveAtLeastFailsWhenTheRestNeverComes) {
  struct Case {
    const char* name;
    bool closePeer;
  };
  const std::vector<Case> cases = {{"peer closes after part of it", true},
                                   {"peer stays silent past the time-out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    const uint8_t part[3] = {1, 2, 3};
    ASSERT_TRUE(scsi_socket::SendAll(pair.far.Get(), part, sizeof part, 1000));
    // The 3 bytes already sent can still be read after the close; end of stream comes behind them.
    if (c.closePeer) pair.far.Reset();
    uint8_t head[8] = {};
    uint8_t rest[16] = {};
    // The 3 bytes received are not reported: falling short of `least` gives kFailed, not a partial
    // count. The 50 ms bound how long the silent case takes.
    EXPECT_EQ(scsi_socket::ReceiveAtLeast(pair.near.Get(), head, sizeof head, rest, sizeof rest, 8,
                                          50),
              scsi_socket::kFailed);
  }
}

TEST(ScsiSocketIo, TcpEndpointsAreParsedFromHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    uint16_t port;
  };
  // Accepted ports include both limits, 1 and 65535, with 0 and 65536 refused just outside them.
  // An IPv6 address needs its brackets, and a colon must follow them directly.
  const Case cases[] = {
      {"127.0.0.1:7000", "127.0.0.1", 7000},
      {"localhost:1", "localhost", 1},
      {"[::1]:65535", "::1", 65535},
      {"emulator.example:7412", "emulator.example", 7412},
      {"", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {":7000", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:70x", nullptr, 0},
      {"127.0.0.1:+70", nullptr, 0},
      {"::1:7000", nullptr, 0},
      {"[::1]7000", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[]:7000", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const std::optional<scsi_socket::Endpoint> end = scsi_socket::ParseTcpEndpoint(c.text, &error);
    // No value may come back for a refused text, and the loop goes on to the next case without
    // touching `end`.
    if (c.host == nullptr) {
      EXPECT_FALSE(end.has_value());
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(end.has_value()) << error;
    EXPECT_TRUE(end->IsTcp());
    EXPECT_EQ(end->host, c.host);
    EXPECT_EQ(end->port, c.port);
    // For IPv6 the host is stored without brackets, so Text has to put them back.
    EXPECT_EQ(end->Text(), c.text) << "the text reads back as written";
  }
}

TEST(ScsiSocketIo, PortsAboveATcpEndStopAtTheLastPort) {
  const auto base = scsi_socket::Endpoint::Tcp("::1", 65530);
  ASSERT_TRUE(base.Above(5).has_value());
  EXPECT_EQ(base.Above(5)->Text(), "[::1]:65535");
  EXPECT_FALSE(base.Above(6).has_value());
  // 0x10000 is 65536, a full turn of a 16-bit port: the check needs a wider sum to refuse it.
  EXPECT_FALSE(base.Above(0x10000).has_value());
  EXPECT_FALSE(scsi_socket::Endpoint::Unix("/run/x").Above(0).has_value());
}

// One request and its reply over a TCP connection, with the transport's
// calls at both ends.
TEST(ScsiSocketIo, TcpListenerAndConnectionCarryTheFraming) {
  std::string error;
  UniqueFd listener = scsi_socket::Listen(scsi_socket::Endpoint::Tcp("127.0.0.1", 0), &error);
  ASSERT_TRUE(listener.Valid()) << error;
  // The system picked the port, so it has to be asked for before anyone can connect.
  const uint16_t port = scsi_socket::BoundTcpPort(listener.Get());
  ASSERT_NE(port, 0);
  UniqueFd near = scsi_socket::ConnectNow(scsi_socket::Endpoint::Tcp("127.0.0.1", port), &error);
  ASSERT_TRUE(near.Valid()) << error;
  std::vector<scsi_socket::PollItem> items{{listener.Get(), true}};
  // Exactly one item is ready: the listener turns readable when a connection is pending.
  ASSERT_EQ(scsi_socket::Poll(items, 5000), 1);
  UniqueFd far = scsi_socket::Accept(listener.Get());
  ASSERT_TRUE(far.Valid());
  const std::vector<uint8_t> request = Pattern(8 + 2108, 3);
  // The 8 framing bytes and 2108 data bytes are adjacent in `request`, so the receiver can compare
  // one block of 2116.
  ASSERT_TRUE(scsi_socket::SendBoth(near.Get(), request.data(), 8, request.data() + 8,
                                    request.size() - 8, 5000));
  std::vector<uint8_t> received(request.size());
  ASSERT_TRUE(scsi_socket::ReceiveAll(far.Get(), received.data(), received.size(), 5000));
  EXPECT_TRUE(received == request);
  const std::vector<uint8_t> reply = Pattern(8 + 60, 9);
  ASSERT_TRUE(scsi_socket::SendAll(far.Get(), reply.data(), reply.size(), 5000));
  uint8_t head[8] = {};
  std::vector<uint8_t> rest(100);
  // The result is 68, not the 8 asked for as a minimum, because bytes already there are taken too,
  // up to 108.
  EXPECT_EQ(scsi_socket::ReceiveAtLeast(near.Get(), head, 8, rest.data(), rest.size(), 8, 5000),
            static_cast<long>(reply.size()));
}

TEST(ScsiSocketIo, TcpFailuresNameTheEndAndTheCause) {
  std::string error;
  UniqueFd taken = scsi_socket::Listen(scsi_socket::Endpoint::Tcp("127.0.0.1", 0), &error);
  ASSERT_TRUE(taken.Valid()) << error;
  // The port is read while the listener is open; `busy` then serves both the refused Listen and
  // the refused connect.
  const auto busy = scsi_socket::Endpoint::Tcp("127.0.0.1", scsi_socket::BoundTcpPort(taken.Get()));
  EXPECT_FALSE(scsi_socket::Listen(busy, &error).Valid());
  EXPECT_EQ(error, "cannot listen at " + busy.Text() + ": Address already in use");
  taken.Reset();  // nothing listens there now: connecting is refused at once
  EXPECT_FALSE(scsi_socket::ConnectNow(busy, &error).Valid());
  EXPECT_EQ(error, "cannot connect to " + busy.Text() + ": Connection refused");
}

}  // namespace
}  // namespace qv
