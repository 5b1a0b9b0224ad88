#include "emulator/tunnel_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/socket_comm_agent.h"

namespace qv {
namespace {

const std::string kConnect("Socket connect!\0", 16);

int32_t WriteText(BufferService& service, uint8_t instance, const std::string& text) {
  return service.Write(instance, reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<uint32_t>(text.size()));
}

// Reads the stream until its end (a failed read), waiting briefly while
// nothing is pending.
std::string ReadToEnd(BufferService& service, uint8_t instance) {
  std::string got;
  uint8_t buffer[2048];
  // Only empty reads count towards the limit, each with a sleep of at least 1 ms, so about five
  // seconds of silence in total fails the test while a long answer does not.
  for (int idle = 0; idle < 5000;) {
    int32_t count = service.Read(instance, buffer, sizeof buffer);
    if (count < 0) return got;
    if (count == 0) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(count));
  }
  ADD_FAILURE() << "the stream never ended";
  return got;
}

TEST(TunnelStreamsTest, BuiltinPageQueuesEventsForItsOwnController) {
  PendingEvents events;
  BufferServiceRegistry registry;
  // The empty host selects the built-in page.
  RegisterTunnelStreams(registry, {"", 0, &events});
  // The port 3 must show up in the page, while events are queued under the ordinal 1; the empty
  // Pop(0) at the end shows they did not go to another controller.
  ControllerPlace second{3, 0, 1, 1};
  std::unique_ptr<BufferService> service = registry.Make(kTunnelBufferId, second);
  ASSERT_EQ(WriteText(*service, 8, kConnect), 16);
  std::string page_request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(WriteText(*service, 8, page_request), static_cast<int32_t>(page_request.size()));
  EXPECT_NE(ReadToEnd(*service, 8).find("(port 3)"), std::string::npos);

  ASSERT_EQ(WriteText(*service, 9, kConnect), 16);
  WriteText(*service, 9, "GET /event?level=W&text=Cache+battery+low HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ReadToEnd(*service, 9).substr(0, 15), "HTTP/1.0 200 OK");
  std::optional<PendingEvents::Event> event = events.Pop(1);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->level, 'W');
  EXPECT_EQ(event->text, "Cache battery low");
  EXPECT_FALSE(events.Pop(0).has_value());
}

TEST(TunnelStreamsTest, RelayOpensOneConnectionPerStream) {
  // Port 0 lets the system pick a free port, which BoundPort then reports for the relay address.
  SocketCommAgent server(0, false);
  ASSERT_EQ(server.Listen(), 0);
  BufferServiceRegistry registry;
  RegisterTunnelStreams(registry, {"127.0.0.1", server.BoundPort(), nullptr});
  std::unique_ptr<BufferService> service = registry.Make(kTunnelBufferId, {});
  // The connect succeeds before Accept is called because the system completes the TCP handshake
  // for a listening socket.
  ASSERT_EQ(WriteText(*service, 1, kConnect), 16);
  std::unique_ptr<CommClient> peer;
  ASSERT_EQ(server.Accept(peer), 0);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(WriteText(*service, 1, "ping"), 4);
  char got[4];
  ASSERT_EQ(peer->Receive(got, 4, 5'000'000), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(peer->Send("pong", 4, 5'000'000), 4);
  // Closing after the send makes the relay deliver the pending "pong" first and then fail the
  // read, which is the end ReadToEnd waits for.
  peer->Close();
  EXPECT_EQ(ReadToEnd(*service, 1), "pong");
}

TEST(TunnelStreamsTest, RelayThatCannotConnectRefusesTheStream) {
  // Listening and closing again yields a port number that nothing should be listening on, so the
  // relay's connection is refused.
  SocketCommAgent gone(0, false);
  ASSERT_EQ(gone.Listen(), 0);
  int port = gone.BoundPort();
  gone.Close();
  BufferServiceRegistry registry;
  RegisterTunnelStreams(registry, {"127.0.0.1", port, nullptr});
  std::unique_ptr<BufferService> service = registry.Make(kTunnelBufferId, {});
  EXPECT_EQ(WriteText(*service, 1, kConnect), -1);
}

TEST(TunnelStreamsTest, RelayOptionIsCheckedBeforeServing) {
  struct Case {
    std::vector<std::string> relays;
    bool ok;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, true, ""},
      {{"127.0.0.1:8080"}, true, ""},
      {{"127.0.0.1"}, false, "--relay needs HOST:PORT with a port of 1 to 65535: 127.0.0.1"},
      {{"h:1", "h:2"}, false, "--relay given more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EmulatorOptions options;
    if (!c.relays.empty()) options.serviceOptions[kRelayOption] = c.relays;
    PendingEvents events;
    BufferServiceRegistry registry;
    std::string error;
    EXPECT_EQ(InstallTunnelStreams(options, events, registry, &error), c.ok);
    EXPECT_EQ(error, c.error);
  }
}

TEST(PendingEventsTest, KeepsOrderPerControllerAndDropsTheOldestWhenFull) {
  PendingEvents events;
  events.Push({0, 'I', "a"});
  events.Push({1, 'E', "b"});
  events.Push({0, 'W', "c"});
  EXPECT_EQ(events.Pop(0)->text, "a");
  EXPECT_EQ(events.Pop(0)->text, "c");
  EXPECT_FALSE(events.Pop(0));
  EXPECT_EQ(events.Pop(1)->text, "b");
  // Controller 2 gets three events more than fit, numbered from 0, so 0, 1 and 2 are dropped and
  // "3" is the oldest left.
  for (size_t i = 0; i < PendingEvents::kCapacity + 3; ++i) {
    events.Push({2, 'I', std::to_string(i)});
  }
  EXPECT_EQ(events.Size(), PendingEvents::kCapacity);
  EXPECT_EQ(events.Pop(2)->text, "3");
}

}  // namespace
}  // namespace qv
