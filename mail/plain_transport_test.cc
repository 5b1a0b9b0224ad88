/*
 * Runs the transport against real loopback sockets: a connect that times out, one that is refused,
 * a name that does not resolve, and an exchange in both directions. Sockets are bound to port 0,
 * so the kernel picks a free port, which LocalPort then reads back.
 */
#include "mail/plain_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_api.h"

namespace qv {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(PlainTransportTest, AConnectNobodyAnswersEndsAtItsLimit) {
  // A listener with a backlog of 0 that never accepts: once its queue is
  // full the kernel drops further SYNs, so a connect would wait for minutes.
  SocketApi& api = SocketApi::System();
  UniqueFd listener;
  ASSERT_EQ(api.OpenStream(false, &listener), 0);
  ASSERT_EQ(api.Bind(listener.Get(), kLoopback, 0), 0);
  ASSERT_EQ(api.Listen(listener.Get(), 0), 0);
  int port = api.LocalPort(listener.Get());

  // Holds the connections open so that they keep their places in the listener's queue.
  std::vector<std::unique_ptr<PlainTransport>> queued;
  bool sawTimeout = false;
  auto start = std::chrono::steady_clock::now();
  // How many connects the queue takes is up to the kernel, so the loop goes on until one times
  // out.
  for (int i = 0; i < 16 && !sawTimeout; ++i) {
    auto transport = PlainTransport::Connect(api, "127.0.0.1", port, 200'000);
    if (!transport) sawTimeout = true;
    queued.push_back(std::move(transport));
  }
  EXPECT_TRUE(sawTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PlainTransportTest, ARefusedConnectFails) {
  SocketApi& api = SocketApi::System();
  UniqueFd probe;
  ASSERT_EQ(api.OpenStream(false, &probe), 0);
  ASSERT_EQ(api.Bind(probe.Get(), kLoopback, 0), 0);
  int port = api.LocalPort(probe.Get());
  probe.Reset();  // nothing listens there now
  EXPECT_EQ(PlainTransport::Connect(api, "127.0.0.1", port, 1'000'000), nullptr);
  // The top-level domain "invalid" is reserved and does not resolve.
  EXPECT_EQ(PlainTransport::Connect(api, "name.invalid", port, 1'000'000), nullptr);
}

TEST(PlainTransportTest, CarriesBytesBothWaysAndKnowsLoopback) {
  SocketApi& api = SocketApi::System();
  UniqueFd listener;
  ASSERT_EQ(api.OpenStream(false, &listener), 0);
  ASSERT_EQ(api.Bind(listener.Get(), kLoopback, 0), 0);
  ASSERT_EQ(api.Listen(listener.Get(), 1), 0);
  auto transport =
      PlainTransport::Connect(api, "127.0.0.1", api.LocalPort(listener.Get()), 1'000'000);
  ASSERT_NE(transport, nullptr);
  EXPECT_TRUE(transport->IsLoopback());
  UniqueFd accepted;
  std::string peer;
  // The kernel completes the handshake from the backlog, so one thread can connect first and
  // accept afterwards.
  ASSERT_EQ(api.Accept(listener.Get(), &accepted, &peer), 0);
  std::string big(1 << 20, 'x');  // more than one send of a non-blocking socket takes
  std::string received;
  // Reads on a second thread: with nobody draining the socket, Send would fill the buffers and
  // time out.
  std::thread reader([&] {
    char buffer[65536];
    while (received.size() < big.size()) {
      long count = api.Receive(accepted.Get(), buffer, sizeof buffer, false);
      if (count <= 0) break;
      received.append(buffer, static_cast<size_t>(count));
    }
    api.Send(accepted.Get(), "ok", 2);
  });
  EXPECT_EQ(transport->Send(big.data(), static_cast<int>(big.size()), 5'000'000),
            static_cast<int>(big.size()));
  // After the join, this thread may read what the reader collected.
  reader.join();
  EXPECT_EQ(received, big);
  // Zeroed, so the two bytes received form a terminated string.
  char reply[8] = {};
  EXPECT_EQ(transport->Receive(reply, sizeof reply, 5'000'000), 2);
  EXPECT_STREQ(reply, "ok");
}

}  // namespace
}  // namespace qv
