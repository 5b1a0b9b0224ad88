// The TCP side of the emulator's transport, on every platform.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "platform/scsi_socket_io.h"

namespace qv {
namespace {

// Counts up from `start` and wraps after 255, so a lost or swapped byte shows in a comparison.
std::vector<uint8_t> Pattern(size_t size, uint8_t start) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), start);
  return bytes;
}

TEST(ScsiSocketIo, TcpEndpointsAreParsedFromHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    uint16_t port;
  };
  // Among the refused: 65536 would wrap to 0 in 16 bits, "+70" would pass a lenient number parser,
  // and in "::1:7000" the last colon could belong to the address.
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
    if (c.host == nullptr) {
      EXPECT_FALSE(end.has_value());
      // The message must quote the input. For the empty text find returns 0, so any message
      // passes.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(end.has_value()) << error;
    EXPECT_TRUE(end->IsTcp());
    EXPECT_EQ(end->host, c.host);
    EXPECT_EQ(end->port, c.port);
    EXPECT_EQ(end->Text(), c.text) << "the text reads back as written";
  }
}

TEST(ScsiSocketIo, PortsAboveATcpEndStopAtTheLastPort) {
  // 65530 + 5 is 65535, the last port, and + 6 is one too many. An offset of 0x10000 would wrap
  // back to 65530 if the sum were kept in 16 bits.
  const auto base = scsi_socket::Endpoint::Tcp("::1", 65530);
  ASSERT_TRUE(base.Above(5).has_value());
  EXPECT_EQ(base.Above(5)->Text(), "[::1]:65535");
  EXPECT_FALSE(base.Above(6).has_value());
  EXPECT_FALSE(base.Above(0x10000).has_value());
  // A Unix end has no port to count from, so even offset 0 gives none.
  EXPECT_FALSE(scsi_socket::Endpoint::Unix("/run/x").Above(0).has_value());
}

// One request and its reply over a TCP connection, with the transport's
// calls at both ends.
TEST(ScsiSocketIo, TcpListenerAndConnectionCarryTheFraming) {
  std::string error;
  // Port 0 takes a free port, so runs side by side do not collide; the real number must be read
  // back before connecting.
  UniqueFd listener = scsi_socket::Listen(scsi_socket::Endpoint::Tcp("127.0.0.1", 0), &error);
  ASSERT_TRUE(listener.Valid()) << error;
  const uint16_t port = scsi_socket::BoundTcpPort(listener.Get());
  ASSERT_NE(port, 0);
  // The kernel completes the connection from the listen queue, so this returns before Accept is
  // called and one thread can hold both ends.
  UniqueFd near = scsi_socket::ConnectNow(scsi_socket::Endpoint::Tcp("127.0.0.1", port), &error);
  ASSERT_TRUE(near.Valid()) << error;
  // Sets the descriptor and wantRead. The listener is non-blocking, so Accept without this wait
  // could find nothing.
  std::vector<scsi_socket::PollItem> items{{listener.Get(), true}};
  ASSERT_EQ(scsi_socket::Poll(items, 5000), 1);
  UniqueFd far = scsi_socket::Accept(listener.Get());
  ASSERT_TRUE(far.Valid());
  const std::vector<uint8_t> request = Pattern(8 + 2108, 3);
  ASSERT_TRUE(scsi_socket::SendBoth(near.Get(), request.data(), 8, request.data() + 8,
                                    request.size() - 8, 5000));
  std::vector<uint8_t> received(request.size());
  ASSERT_TRUE(scsi_socket::ReceiveAll(far.Get(), received.data(), received.size(), 5000));
  EXPECT_TRUE(received == request);
  const std::vector<uint8_t> reply = Pattern(8 + 60, 9);
  ASSERT_TRUE(scsi_socket::SendAll(far.Get(), reply.data(), reply.size(), 5000));
  uint8_t head[8] = {};
  std::vector<uint8_t> rest(100);
  // Asks for at least 8 bytes but expects all 68: 8 in `head` and 60 of the 100 that `rest` can
  // hold.
  EXPECT_EQ(scsi_socket::ReceiveAtLeast(near.Get(), head, 8, rest.data(), rest.size(), 8, 5000),
            static_cast<long>(reply.size()));
}

TEST(ScsiSocketIo, TcpFailuresNameTheEndAndTheCause) {
  std::string error;
  // Must stay open through the second Listen, as it is what makes the port busy.
  UniqueFd taken = scsi_socket::Listen(scsi_socket::Endpoint::Tcp("127.0.0.1", 0), &error);
  ASSERT_TRUE(taken.Valid()) << error;
  const auto busy = scsi_socket::Endpoint::Tcp("127.0.0.1", scsi_socket::BoundTcpPort(taken.Get()));
  EXPECT_FALSE(scsi_socket::Listen(busy, &error).Valid());
  EXPECT_EQ(error, "cannot listen at " + busy.Text() + ": Address already in use");
  taken.Reset();  // nothing listens there now: connecting is refused at once
  EXPECT_FALSE(scsi_socket::ConnectNow(busy, &error).Valid());
  EXPECT_EQ(error, "cannot connect to " + busy.Text() + ": Connection refused");
}

}  // namespace
}  // namespace qv
