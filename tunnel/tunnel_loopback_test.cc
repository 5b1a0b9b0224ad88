// The handler behind a real ConnectionServer on a loopback port, with the
// fake firmware answering: what a browser meets, minus the emulator.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "controller/controller_channel.h"
#include "net/connection_server.h"
#include "net/socket_client.h"
#include "net/socket_comm_agent.h"
#include "testing/client_from.h"
#include "testing/fake_firmware.h"
#include "tunnel/stream_idle_watch.h"
#include "tunnel/tunnel_handler.h"

namespace qv {
namespace {

using testing_support::FakeFirmware;
using testing_support::FakeScsiBackend;
using testing_support::FirmwareCall;
using testing_support::ReadReply;

// Polls every 2 ms because the server finishes its work on other threads. The condition is tested
// before the clock, so one that already holds returns at once; after 20 s the result is false and
// the caller's ASSERT reports it.
bool WaitUntil(const std::function<bool()>& condition) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Firmware that answers every chunk of stream data with the same bytes in
// upper case, per instance ID; a chunk that begins with kUnanswered it
// takes in and never answers (as a request whose end it waits for).
class ShoutingFirmware {
 public:
  static constexpr char kUnanswered = '~';

  explicit ShoutingFirmware(FakeFirmware& firmware) {
    firmware.SetWriteResponder([this](const FirmwareCall& call) -> int64_t {
      if (call.data.rfind("Socket ", 0) != 0 && call.data.front() != kUnanswered) {
        std::string loud = call.data;
        for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        m_pending[call.instanceId] += loud;
      }
      return call.length;
    });
    firmware.SetReadResponder([this](const FirmwareCall& call) {
      std::string& pending = m_pending[call.instanceId];
      ReadReply reply;
      reply.bytes = pending.substr(0, call.length);
      reply.count = static_cast<uint32_t>(reply.bytes.size());
      pending.erase(0, reply.count);
      return reply;
    });
  }

 private:
  std::map<uint8_t, std::string> m_pending;  // guarded by the firmware's lock
};

class TunnelLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_channel.Enumerate();
    ASSERT_EQ(m_channel.Count(), 1u);
    StartServer(StreamIdleWatch::kDefaultLimit);
  }
  // Called by SetUp and again by a test that needs another idle limit. The old server is stopped
  // before it is replaced, and the new listener has its own port, so browsers must be created
  // after this call.
  void StartServer(std::chrono::milliseconds idleLimit) {
    if (m_server) m_server->Stop();
    auto listener = std::make_unique<SocketCommAgent>(0, false);
    // The listener moves into the server below; this plain pointer stays behind only to ask for
    // the bound port.
    m_listener = listener.get();
    auto handler = std::make_unique<TunnelHandler>(m_channel, Sleeper::Real());
    handler->SetIdleLimit(idleLimit);
    m_server = std::make_unique<ConnectionServer>(std::move(listener), std::move(handler), 0, 2,
                                                  m_instanceIds);
    m_server->SetLogger(nullptr);
    ASSERT_EQ(m_server->Start(), 0);
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result: a failed connection is
  // recorded, and the client is returned all the same.
  std::unique_ptr<SocketClient> Browser() {
    auto browser = std::make_unique<SocketClient>("127.0.0.1", m_listener->BoundPort(), 2);
    EXPECT_TRUE(browser->IsConnected());
    return browser;
  }
  // Sends the text and expects it back in upper case.
  static bool Shouts(SocketClient& browser, const std::string& text) {
    // Timeouts are in microseconds: 5 s for the send, 10 s for each receive below.
    if (browser.Send(text.data(), static_cast<int>(text.size()), 5'000'000) !=
        static_cast<int>(text.size())) {
      return false;
    }
    std::string got;
    // TCP may deliver the answer in pieces, so receives are joined until the length is reached.
    // Upper case keeps the length, which makes text.size() the right target.
    while (got.size() < text.size()) {
      char buffer[64];
      int count = browser.Receive(buffer, sizeof buffer, 10'000'000);
      if (count < 1) return false;
      got.append(buffer, static_cast<size_t>(count));
    }
    std::string loud = text;
    for (char& c : loud) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return got == loud;
  }
  // Also runs when SetUp failed before creating a server, hence the null check.
  void TearDown() override {
    if (m_server) m_server->Stop();
  }

  std::vector<FirmwareCall> WritesOf(uint8_t instance) {
    std::vector<FirmwareCall> writes;
    for (const auto& call : m_firmware->Writes()) {
      if (call.instanceId == instance) writes.push_back(call);
    }
    return writes;
  }

  // Chunks written that the firmware leaves unanswered.
  size_t UnansweredWrites() {
    size_t count = 0;
    for (const auto& call : m_firmware->Writes()) {
      count += !call.data.empty() && call.data.front() == ShoutingFirmware::kUnanswered;
    }
    return count;
  }

  // Members are destroyed in reverse order: the server goes first, then the channel, then the
  // responders' owner and this fixture's hold on the firmware. Reordering them could leave server
  // threads using destroyed objects.
  std::shared_ptr<FakeFirmware> m_firmware = std::make_shared<FakeFirmware>();
  ShoutingFirmware m_shouting{*m_firmware};
  ControllerChannel m_channel{std::make_unique<FakeScsiBackend>(m_firmware, 1),
                             [](const char*) {}};
  SocketCommAgent* m_listener = nullptr;
  InstanceIdAllocator m_instanceIds;  // outlives the server
  std::unique_ptr<ConnectionServer> m_server;
};

TEST_F(TunnelLoopbackTest, BrowserTalksToTheFirmwareAndItsCloseReachesIt) {
  SocketClient browser("127.0.0.1", m_listener->BoundPort(), 2);
  ASSERT_TRUE(browser.IsConnected());
  ASSERT_EQ(browser.Send("hello firmware", 14, 5'000'000), 14);
  char answer[14];
  int got = 0;
  while (got < 14) {
    int count = browser.Receive(answer + got, 14 - got, 10'000'000);
    ASSERT_GT(count, 0);
    got += count;
  }
  EXPECT_EQ(std::string(answer, 14), "HELLO FIRMWARE");
  ASSERT_TRUE(WaitUntil([&] { return !m_firmware->Writes().empty(); }));
  // The first write is this connection's connect message, so its instance ID picks out the
  // stream's writes later.
  uint8_t instance = m_firmware->Writes().front().instanceId;
  browser.Close();

  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
  std::vector<FirmwareCall> writes = WritesOf(instance);
  // Connect, data and disconnect make three; there may be more, since the 14 bytes can reach the
  // firmware in several chunks.
  ASSERT_GE(writes.size(), 3u);
  // The explicit length keeps the terminating zero, which is part of the message: 15 characters
  // plus 1 here, 18 plus 1 for the disconnect.
  EXPECT_EQ(writes.front().data, std::string("Socket connect!\0", 16));
  EXPECT_EQ(writes.back().data, std::string("Socket disconnect!\0", 19));
}

TEST_F(TunnelLoopbackTest, ConcurrentBrowsersKeepTheirOwnStreams) {
  constexpr int kBrowsers = 5;
  std::vector<std::unique_ptr<SocketClient>> browsers;
  for (int i = 0; i < kBrowsers; ++i) {
    browsers.push_back(std::make_unique<SocketClient>("127.0.0.1", m_listener->BoundPort(), 2));
    ASSERT_TRUE(browsers.back()->IsConnected());
  }
  // All browsers send before any of them reads, so five streams are in progress together. The
  // differing digit shows an answer that went to the wrong one.
  for (int i = 0; i < kBrowsers; ++i) {
    std::string text = "browser " + std::to_string(i);
    ASSERT_EQ(browsers[i]->Send(text.data(), static_cast<int>(text.size()), 5'000'000),
              static_cast<int>(text.size()));
  }
  for (int i = 0; i < kBrowsers; ++i) {
    std::string expected = "BROWSER " + std::to_string(i);
    std::string got(expected.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      int count = browsers[i]->Receive(got.data() + have, static_cast<int>(got.size() - have),
                                       10'000'000);
      ASSERT_GT(count, 0);
      have += static_cast<size_t>(count);
    }
    EXPECT_EQ(got, expected);
  }
  browsers.clear();
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
}

TEST_F(TunnelLoopbackTest, FailingFirmwareEndsTheBrowserConnection) {
  // Replaces the shouting reads with failing ones; writes still succeed, so the disconnect message
  // can be recorded.
  m_firmware->SetReadResponder([](const FirmwareCall&) { return ReadReply{true, 0, ""}; });
  SocketClient browser("127.0.0.1", m_listener->BoundPort(), 2);
  ASSERT_TRUE(browser.IsConnected());
  char byte;
  EXPECT_EQ(browser.Receive(&byte, 1, 20'000'000), kCommError) << "closed by the server";
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
  std::vector<FirmwareCall> writes = m_firmware->Writes();
  // The browser sent nothing, so only the connect and disconnect messages are written.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes.back().data, std::string("Socket disconnect!\0", 19));
}

TEST_F(TunnelLoopbackTest, RefusedStreamsEndBothSidesOfEveryConnection) {
  // Refuses every write, the connect message included, so no stream ever opens and no disconnect
  // follows.
  m_firmware->SetWriteResponder([](const FirmwareCall&) -> int64_t { return -1; });
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    SocketClient browser("127.0.0.1", m_listener->BoundPort(), 2);
    ASSERT_TRUE(browser.IsConnected());
    char byte;
    EXPECT_EQ(browser.Receive(&byte, 1, 20'000'000), kCommError);
    // Waiting for zero keeps the rounds apart, which lets the final total of 20 calls stand for
    // one per round.
    ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }))
        << "a side of the connection never returned";
  }
  EXPECT_EQ(m_firmware->Calls().size(), 20u) << "one refused connect each, nothing else";
}

// A stream silent both ways for the idle limit is closed: the browser sees
// the end, the firmware the disconnect message, and the slot is free again.
TEST_F(TunnelLoopbackTest, AStreamSilentForTheIdleLimitIsClosedAndItsSlotFreed) {
  // Replaces the server from SetUp. This has to come before Browser(), which asks the current
  // listener for its port.
  StartServer(std::chrono::milliseconds(300));
  auto browser = Browser();
  ASSERT_TRUE(Shouts(*browser, "hello"));
  ASSERT_EQ(m_server->ClientCount(), 1u);
  char byte;
  EXPECT_EQ(browser->Receive(&byte, 1, 20'000'000), kCommError) << "closed by the server";
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 0; }));
  std::vector<FirmwareCall> writes = m_firmware->Writes();
  // Connect, "hello" and disconnect.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes.back().data, std::string("Socket disconnect!\0", 19));
  auto next = Browser();
  EXPECT_TRUE(Shouts(*next, "again"));
}

// Five quiet streams hold every slot: a sixth browser waiting gets the slot
// of the one quiet longest once it has been silent for the quiet time.
TEST_F(TunnelLoopbackTest, AWaitingBrowserTakesTheSlotOfTheStreamQuietLongest) {
  std::vector<std::unique_ptr<SocketClient>> quiet;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    quiet.push_back(Browser());
    ASSERT_TRUE(Shouts(*quiet.back(), "ping" + std::to_string(i)));
  }
  ASSERT_TRUE(WaitUntil([&] { return m_server->ClientCount() == 5; }));
  // The others keep talking while the sixth waits: browser 1 is the one
  // quiet longest however the server's threads are scheduled (their last
  // stamps may land a moment after the answers are in).
  const int others[] = {0, 2, 3, 4};
  auto sixth = Browser();
  ASSERT_EQ(sixth->Send("six", 3, 5'000'000), 3);
  std::string answer;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answer.size() < 3 && std::chrono::steady_clock::now() < giveUp) {
    for (int i : others) ASSERT_TRUE(Shouts(*quiet[static_cast<size_t>(i)], "busy"));
    char buffer[8];
    const int count = sixth->Receive(buffer, sizeof buffer, 10'000);
    if (count > 0) {
      answer.append(buffer, static_cast<size_t>(count));
    } else {
      ASSERT_EQ(count, kCommTimeout);
    }
  }
  EXPECT_EQ(answer, "SIX");
  char byte;
  EXPECT_EQ(quiet[1]->Receive(&byte, 1, 5'000'000), kCommError) << "closed";
  for (int i : others) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Shouts(*quiet[static_cast<size_t>(i)], "still"));
  }
}

// Clients of one address that trickle bytes the firmware never answers
// hold every slot: once they have trickled for a second, more of theirs are
// closed at once, and a browser of another address gets the slot of one of
// them. A client of a third address with a single quiet stream keeps its
// slot.
TEST_F(TunnelLoopbackTest, TricklingClientsOfOneAddressCannotKeepAnotherOut) {
  constexpr uint32_t kTrickler = 0x7F000002;  // 127.0.0.2
  constexpr uint32_t kBystander = 0x7F000003;
  const int port = m_listener->BoundPort();
  const auto trickle = [&](SocketClient& client) { return client.Send("~", 1, 5'000'000) == 1; };

  auto bystander = ClientFrom(kBystander, port);
  ASSERT_TRUE(bystander);
  ASSERT_TRUE(Shouts(*bystander, "quiet"));
  std::vector<std::unique_ptr<SocketClient>> tricklers;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    tricklers.push_back(ClientFrom(kTrickler, port));
    ASSERT_TRUE(tricklers.back());
    for (size_t piece = 1; piece <= 3; ++piece) {
      ASSERT_TRUE(trickle(*tricklers.back()));
      ASSERT_TRUE(WaitUntil([&] { return UnansweredWrites() == 3 * i + piece; }));
    }
  }
  ASSERT_EQ(m_server->ClientCount(), 5u);

  char byte;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto more = ClientFrom(kTrickler, port);
    ASSERT_TRUE(more);
    ASSERT_TRUE(trickle(*more));
    ASSERT_EQ(more->Receive(&byte, 1, 20'000'000), kCommError) << "closed without a slot";
  }
  EXPECT_EQ(UnansweredWrites(), 12u) << "no more of theirs reached the firmware";

  auto browser = Browser();
  EXPECT_TRUE(Shouts(*browser, "served"));
  int closed = 0;
  for (auto& trickler : tricklers) closed += !Shouts(*trickler, "still");
  EXPECT_EQ(closed, 1) << "one trickling stream gave its slot up";
  EXPECT_TRUE(Shouts(*bystander, "still here"));
}

// Five clients of five addresses trickle: nobody has to give way to a
// newcomer, which waits (taken in, not answered) until a slot is free, or
// until the server stops.
TEST_F(TunnelLoopbackTest, ANewcomerThatNobodyMakesRoomForWaitsForAFreeSlotOrTheStop) {
  const int port = m_listener->BoundPort();
  std::vector<std::unique_ptr<SocketClient>> tricklers;
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    tricklers.push_back(ClientFrom(0x7F000003 + i, port));
    ASSERT_TRUE(tricklers.back());
    ASSERT_EQ(tricklers.back()->Send("~", 1, 5'000'000), 1);
  }
  ASSERT_TRUE(WaitUntil([&] { return UnansweredWrites() == 5; }));

  auto browser = Browser();
  ASSERT_EQ(browser->Send("waits", 5, 5'000'000), 5);
  char buffer[8];
  EXPECT_EQ(browser->Receive(buffer, sizeof buffer, 300'000), kCommTimeout);
  tricklers[2]->Close();
  std::string got;
  while (got.size() < 5) {
    const int count = browser->Receive(buffer, sizeof buffer, 10'000'000);
    ASSERT_GT(count, 0);
    got.append(buffer, static_cast<size_t>(count));
  }
  EXPECT_EQ(got, "WAITS");

  auto late = ClientFrom(0x7F000009, port);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->Send("late", 4, 5'000'000), 4);
  m_server->Stop();
  EXPECT_EQ(late->Receive(buffer, sizeof buffer, 20'000'000), kCommError) << "closed by Stop";
  EXPECT_EQ(browser->Receive(buffer, sizeof buffer, 20'000'000), kCommError);
}

}  // namespace
}  // namespace qv
