#include "platform/scsi_emulator_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/scsi_request_header.h"
#include "platform/scsi_socket_io.h"
#include "testing/fake_clock.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The random number in the name keeps test runs at the same time from sharing a socket path. The
// peer given the folder removes it.
fs::path FreshFolder() {
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("qvemb-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// The emulator's two transports: every test of the framing runs on both.
enum class Transport { kUnix, kTcp };

std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kUnix ? "UnixSocket" : "Tcp";
}

// How a parameter shows in a test's name and in its failures.
void PrintTo(Transport transport, std::ostream* out) {
  *out << (transport == Transport::kUnix ? "Unix socket" : "TCP");
}

// A listener for port 0 of an emulator, and the QVRLBN_SCSI_EMULATOR value
// that names it: <dir>/scsi0, or a free TCP port on loopback.
class PeerEnd {
 public:
  explicit PeerEnd(Transport transport) {
    std::string error;
    if (transport == Transport::kUnix) {
      OpenIn(FreshFolder());
      return;
    }
    m_listener = scsi_socket::Listen(scsi_socket::Endpoint::Tcp("127.0.0.1", 0), &error);
    EXPECT_TRUE(m_listener.Valid()) << error;
    m_end = scsi_socket::Endpoint::Tcp("127.0.0.1", scsi_socket::BoundTcpPort(m_listener.Get()));
    m_setting = "tcp:" + m_end.Text();
  }
  explicit PeerEnd(fs::path dir) { OpenIn(std::move(dir)); }
  ~PeerEnd() {
    std::error_code ignored;
    if (!m_dir.empty()) fs::remove_all(m_dir, ignored);
  }
  PeerEnd(const PeerEnd&) = delete;
  PeerEnd& operator=(const PeerEnd&) = delete;

  const std::string& Setting() const { return m_setting; }
  const scsi_socket::Endpoint& End() const { return m_end; }
  int Listener() const { return m_listener.Get(); }
  // Stops listening: a connection attempt is refused from now on.
  void StopListening() { m_listener.Reset(); }

 private:
  void OpenIn(fs::path dir) {
    m_dir = std::move(dir);
    m_end = scsi_socket::Endpoint::Unix((m_dir / "scsi0").string());
    m_setting = m_dir.string();
    std::string error;
    m_listener = scsi_socket::Listen(m_end, &error);
    EXPECT_TRUE(m_listener.Valid()) << error;
  }

  fs::path m_dir;
  scsi_socket::Endpoint m_end;
  std::string m_setting;
  UniqueFd m_listener;
};

std::unique_ptr<EmulatorScsiBackend> BackendFor(const PeerEnd& peer, Clock& clock = Clock::Real()) {
  std::string error;
  std::unique_ptr<EmulatorScsiBackend> backend =
      EmulatorScsiBackend::FromSetting(peer.Setting(), &error, clock);
  EXPECT_NE(backend, nullptr) << error;
  return backend;
}

// A peer on port 0 that takes one connection and answers each request on it
// with scripted raw replies. It stops listening once connected, so an
// attempt to connect again is refused.
class ScriptedPeer {
 public:
  ScriptedPeer(Transport transport, std::vector<std::vector<uint8_t>> replies)
      : m_end(transport), m_replies(std::move(replies)) {
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() { m_thread.join(); }
  const PeerEnd& End() const { return m_end; }
  // What the peer received (read after the port is closed).
  const std::vector<uint8_t>& Received() const { return m_received; }

 private:
  void Serve() {
    std::vector<scsi_socket::PollItem> items{{m_end.Listener(), true}};
    if (scsi_socket::Poll(items, 5000) <= 0) return;
    UniqueFd connection = scsi_socket::Accept(m_end.Listener());
    m_end.StopListening();
    for (const std::vector<uint8_t>& reply : m_replies) {
      uint8_t head[8];
      if (!scsi_socket::ReceiveAll(connection.Get(), head, 8, 5000)) return;
      std::vector<uint8_t> image(LoadLe32(head));
      if (!scsi_socket::ReceiveAll(connection.Get(), image.data(), image.size(), 5000)) return;
      m_received.insert(m_received.end(), head, head + 8);
      m_received.insert(m_received.end(), image.begin(), image.end());
      if (!scsi_socket::SendAll(connection.Get(), reply.data(), reply.size(), 5000)) return;
    }
  }

  PeerEnd m_end;
  std::vector<std::vector<uint8_t>> m_replies;
  std::vector<uint8_t> m_received;
  std::thread m_thread;
};

// Frames a reply as the port expects it: Reply(3, {1, 2}) is ten bytes, the result 3 and the count
// 2 as four bytes each, then the two data bytes.
std::vector<uint8_t> Reply(uint32_t result, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> framed(8);
  StoreLe32(framed.data(), result);
  StoreLe32(framed.data() + 4, static_cast<uint32_t>(bytes.size()));
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  return framed;
}

// A peer on port 0 that keeps listening and serves one connection at a
// time in the mode the test sets: each request answered with result 0 and
// the bytes 7 7 7, requests read but never answered, or every connection
// hung up as soon as it is accepted.
class ServingPeer {
 public:
  enum class Mode { kAnswer, kSilent, kHangUp };

  ServingPeer(std::unique_ptr<PeerEnd> end, Mode mode) : m_end(std::move(end)), m_mode(mode) {
    m_thread = std::thread([this] { Serve(); });
  }
  ~ServingPeer() {
    m_stop = true;
    m_thread.join();
  }
  const PeerEnd& End() const { return *m_end; }
  void SetMode(Mode mode) { m_mode = mode; }
  int Accepted() const { return m_accepted; }

 private:
  void Serve() {
    while (!m_stop) {
      std::vector<scsi_socket::PollItem> items{{m_end->Listener(), true}};
      if (scsi_socket::Poll(items, 20) <= 0) continue;
      UniqueFd connection = scsi_socket::Accept(m_end->Listener());
      if (!connection.Valid()) continue;
      ++m_accepted;
      if (m_mode != Mode::kHangUp) ServeConnection(connection.Get());
    }
  }

  // Until the port closes the connection (or the test ends).
  void ServeConnection(int fd) {
    while (!m_stop) {
      std::vector<scsi_socket::PollItem> items{{fd, true}};
      if (scsi_socket::Poll(items, 20) <= 0) continue;
      uint8_t head[8];
      if (!scsi_socket::ReceiveAll(fd, head, 8, 5000)) return;
      std::vector<uint8_t> image(LoadLe32(head));
      if (!scsi_socket::ReceiveAll(fd, image.data(), image.size(), 5000)) return;
      // The request has been read but gets no answer, so the port waits until its own timeout and
      // then closes the connection, which ends this loop.
      if (m_mode == Mode::kSilent) continue;
      const std::vector<uint8_t> reply = Reply(0, {7, 7, 7});
      if (!scsi_socket::SendAll(fd, reply.data(), reply.size(), 5000)) return;
    }
  }

  const std::unique_ptr<PeerEnd> m_end;
  // The test thread writes this while the serving thread reads it. It is read afresh for each
  // request and each new connection, so a switch takes effect without a restart.
  std::atomic<Mode> m_mode;
  std::atomic<int> m_accepted{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  // last: starts once the members above exist
};

class EmulatorTransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kUnix && !scsi_socket::HasUnixSockets()) {
      GTEST_SKIP() << "no Unix stream sockets on this platform";
    }
  }
  std::unique_ptr<PeerEnd> NewEnd() const { return std::make_unique<PeerEnd>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(BothTransports, EmulatorTransportTest,
                         ::testing::Values(Transport::kUnix, Transport::kTcp), TransportName);

// The tests append the remaining wait, as in "1000 ms)".
const std::string kNotDue = "emulator connection broken (next reconnect attempt in ";

TEST_P(EmulatorTransportTest, AReplyThatTimesOutBreaksTheConnectionAndTheNextRequestReconnects) {
  ServingPeer peer(NewEnd(), ServingPeer::Mode::kSilent);
  std::unique_ptr<ScsiPort> port = BackendFor(peer.End())->Open(0);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> buffer(48, 0);  // TimeOutValue 0 counts as 1 s, plus the grace
  const PassThroughResult late = port->Execute(buffer.data(), 44, 48);
  EXPECT_EQ(late.Text(), "emulator connection broken");
  peer.SetMode(ServingPeer::Mode::kAnswer);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    buffer.assign(48, 0);
    EXPECT_FALSE(port->Execute(buffer.data(), 44, 48).IsFailure());
    EXPECT_EQ(buffer[0], 7);
  }
  EXPECT_EQ(peer.Accepted(), 2) << "one reconnect, kept for the later requests";
}

TEST(EmulatorScsiPort, APeerThatStaysAwayIsTriedAgainAtGrowingSpacingAndRequestsMeanwhileFailAtOnce) {
  if (!scsi_socket::HasUnixSockets()) GTEST_SKIP() << "a Unix socket's path that comes back";
  const fs::path dir = FreshFolder();
  const std::string path = (dir / "scsi0").string();
  const std::string absent =
      "emulator connection broken: cannot connect to " + path + ": No such file or directory";
  FakeClock clock;
  EmulatorScsiPort port(scsi_socket::Endpoint::Unix(path), UniqueFd(), clock);
  struct Step {
    int advanceMs;
    std::string text;
  };
  const Step steps[] = {
      {0, absent},  // the first request tries at once
      {0, kNotDue + "1000 ms)"},
      {999, kNotDue + "1 ms)"},
      {1, absent},
      {1000, kNotDue + "1000 ms)"},  // two seconds after the second failed attempt
      {1000, absent},
      {3999, kNotDue + "1 ms)"},  // then four
      {1, absent},
      {8000, absent},  // then eight, the longest
      {7999, kNotDue + "1 ms)"},
      {1, absent},
  };
  std::vector<uint8_t> buffer(48, 0);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(std::chrono::milliseconds(steps[i].advanceMs));
    const PassThroughResult result = port.Execute(buffer.data(), 44, 48);
    EXPECT_EQ(result.GetCategory(), PlatformError::Category::kTransport);
    EXPECT_EQ(result.Text(), steps[i].text);
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(port.Execute(buffer.data(), 44, 48).Text(), kNotDue + "8000 ms)") << i;
  }
  ServingPeer peer(std::make_unique<PeerEnd>(dir), ServingPeer::Mode::kAnswer);
  clock.Advance(std::chrono::milliseconds(8000));
  EXPECT_FALSE(port.Execute(buffer.data(), 44, 48).IsFailure()) << "the peer is back";
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST_P(EmulatorTransportTest, APeerThatHangsUpAtOnceIsReconnectedAtMostOncePerSecond) {
  ServingPeer peer(NewEnd(), ServingPeer::Mode::kHangUp);
  FakeClock clock;
  std::unique_ptr<ScsiPort> port = BackendFor(peer.End(), clock)->Open(0);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> buffer(48, 0);
  EXPECT_EQ(port->Execute(buffer.data(), 44, 48).Text(), "emulator connection broken");
  EXPECT_EQ(port->Execute(buffer.data(), 44, 48).Text(), "emulator connection broken")
      << "reconnected, and hung up on again";
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(port->Execute(buffer.data(), 44, 48).Text(), kNotDue + "1000 ms)") << i;
  }
  peer.SetMode(ServingPeer::Mode::kAnswer);
  clock.Advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(port->Execute(buffer.data(), 44, 48).IsFailure());
  EXPECT_EQ(peer.Accepted(), 3) << "the open, one reconnect per second, none in between";
}

TEST(EmulatorScsiBackend, AbsentSocketIsAPortThatCannotBeOpened) {
  if (!scsi_socket::HasUnixSockets()) GTEST_SKIP() << "no Unix stream sockets on this platform";
  EmulatorScsiBackend backend((fs::temp_directory_path() / "qv-no-such-emulator-folder").string());
  EXPECT_EQ(backend.Open(0), nullptr);
}

TEST(EmulatorScsiBackend, TheSettingNamesAFolderOrATcpBasePort) {
  struct Case {
    std::string setting;
    uint32_t port;
    const char* where;  // null: no such port
  };
  const Case cases[] = {
      {"/run/emu", 0, "/run/emu/scsi0"},
      {"/run/emu", 3, "/run/emu/scsi3"},
      {"tcp-folder", 1, "tcp-folder/scsi1"},  // only "tcp:" starts a TCP setting
      {"tcp:127.0.0.1:7000", 0, "127.0.0.1:7000"},
      {"tcp:127.0.0.1:7000", 3, "127.0.0.1:7003"},
      {"tcp:[::1]:65534", 1, "[::1]:65535"},
      {"tcp:[::1]:65534", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " port " + std::to_string(c.port));
    std::string error;
    std::unique_ptr<EmulatorScsiBackend> backend = EmulatorScsiBackend::FromSetting(c.setting, &error);
    ASSERT_NE(backend, nullptr) << error;
    const std::optional<scsi_socket::Endpoint> end = backend->PortEndpoint(c.port);
    if (c.where == nullptr) {
      EXPECT_FALSE(end.has_value());
      EXPECT_EQ(backend->Open(c.port), nullptr);
      continue;
    }
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->Text(), c.where);
  }
  std::string error;
  EXPECT_EQ(EmulatorScsiBackend::FromSetting("tcp:127.0.0.1", &error), nullptr);
  EXPECT_EQ(error, "not HOST:PORT (an IPv6 address goes in brackets): 127.0.0.1");
}

// Port n of a TCP setting is the connection to the base port + n.
TEST(EmulatorScsiBackend, TcpPortNIsTheBasePortPlusN) {
  ScriptedPeer peer(Transport::kTcp, {Reply(0, {5})});
  const uint16_t listening = peer.End().End().port;
  std::string error;
  std::unique_ptr<EmulatorScsiBackend> backend = EmulatorScsiBackend::FromSetting(
      "tcp:127.0.0.1:" + std::to_string(listening - 2), &error);
  ASSERT_NE(backend, nullptr) << error;
  std::unique_ptr<ScsiPort> port = backend->Open(2);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> buffer(48, 0);
  EXPECT_TRUE(port->PassThrough(buffer.data(), 44, 48));
  EXPECT_EQ(buffer[0], 5) << "the scripted peer's reply, so port 2 reached it";
}

TEST_P(EmulatorTransportTest, FramesRequestsAndAppliesReplies) {
  ScriptedPeer peer(GetParam(), {Reply(0, {7, 7, 7}), Reply(3, {1, 2}), Reply(0, {})});
  {
    std::unique_ptr<ScsiPort> port = BackendFor(peer.End())->Open(0);
    ASSERT_NE(port, nullptr);
    std::vector<uint8_t> buffer(48, 0x11);
    EXPECT_TRUE(port->PassThrough(buffer.data(), 44, 48));
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[2], 7);
    EXPECT_EQ(buffer[3], 0x11) << "only the n bytes of the reply are replaced";
    buffer.assign(48, 0x22);
    EXPECT_FALSE(port->PassThrough(buffer.data(), 44, 48)) << "result 3 is a failure";
    EXPECT_EQ(buffer[0], 0x22) << "a failed request copies nothing";
    EXPECT_TRUE(port->PassThrough(buffer.data(), 44, 48)) << "the failure's bytes were skipped";
  }
  const std::vector<uint8_t>& seen = peer.Received();
  ASSERT_EQ(seen.size(), 3u * (8 + 44));
  EXPECT_EQ(LoadLe32(seen.data()), 44u);
  EXPECT_EQ(LoadLe32(seen.data() + 4), 48u);
  EXPECT_EQ(seen[8], 0x11);
}

TEST_P(EmulatorTransportTest, FailingResultsAndABrokenConnectionSayWhy) {
  using Category = PlatformError::Category;
  ScriptedPeer peer(GetParam(),
                    {Reply(1, {}), Reply(2, {5}), Reply(3, {}), Reply(4, {}), Reply(9, {})});
  struct Case {
    Category category;
    std::string text;
  };
  const Case cases[] = {
      {Category::kDeviceStatus, "emulator failed the request"},
      {Category::kRequest, "emulator refused the request"},
      {Category::kNoDevice, "no emulated device at that address"},
      {Category::kDeviceStatus, "emulator does not support the command"},
      {Category::kUnspecified, "emulator result 9"},
      {Category::kTransport, "emulator connection broken"},  // the peer has no more replies
      // The next request connects again, which the peer refuses ...
      {Category::kTransport, "emulator connection broken: cannot connect to " +
                                 peer.End().End().Text() + ": Connection refused"},
      // ... and the one after it waits for the next attempt's turn.
      {Category::kTransport, "emulator connection broken (next reconnect attempt in 1000 ms)"},
  };
  FakeClock clock;
  std::unique_ptr<ScsiPort> port = BackendFor(peer.End(), clock)->Open(0);
  ASSERT_NE(port, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> buffer(48, 0);
    const PassThroughResult result = port->Execute(buffer.data(), 44, 48);
    EXPECT_EQ(result.GetCategory(), c.category);
    EXPECT_EQ(result.Text(), c.text);
  }
}

TEST_P(EmulatorTransportTest, ReplyThatBreaksTheFramingBreaksThePort) {
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
  };
  std::vector<uint8_t> overlong = Reply(0, std::vector<uint8_t>(8, 9));
  overlong.resize(overlong.size() + 4, 9);  // bytes beyond the framed count
  const std::vector<Case> cases = {
      {"longer than the output", Reply(0, std::vector<uint8_t>(49, 9))},
      {"more bytes than it frames", overlong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(GetParam(), {c.reply});
    std::unique_ptr<ScsiPort> port = BackendFor(peer.End())->Open(0);
    ASSERT_NE(port, nullptr);
    std::vector<uint8_t> buffer(64, 0);
    EXPECT_FALSE(port->PassThrough(buffer.data(), 44, 48));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_FALSE(port->PassThrough(buffer.data(), 44, 48)) << "a peer that refuses to reconnect";
  }
}

// A reply of more than fits beside its framing in one call still arrives
// whole.
TEST_P(EmulatorTransportTest, LongReplyArrivesWhole) {
  std::vector<uint8_t> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ScriptedPeer peer(GetParam(), {Reply(0, data)});
  std::unique_ptr<ScsiPort> port = BackendFor(peer.End())->Open(0);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> buffer(20000, 0);
  ASSERT_TRUE(port->PassThrough(buffer.data(), 44, 20000));
  EXPECT_TRUE(buffer == data);
}

TEST_P(EmulatorTransportTest, PeerThatGoesAwayFailsTheRequest) {
  ScriptedPeer peer(GetParam(), {});
  std::unique_ptr<ScsiPort> port = BackendFor(peer.End())->Open(0);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> buffer(44, 0);
  EXPECT_FALSE(port->PassThrough(buffer.data(), 44, 44));
}

}  // namespace
}  // namespace qv
