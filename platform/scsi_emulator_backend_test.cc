#include "platform/scsi_emulator_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "platform/scsi_request_header.h"
#include "platform/scsi_socket_io.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// A peer at <dir>/scsi0 that answers each request with scripted raw replies.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::vector<uint8_t>> replies) : m_replies(std::move(replies)) {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qvemb-" + std::to_string(random()));
    fs::create_directories(m_dir);
    std::string error;
    m_listener = scsi_socket::Listen((m_dir / "scsi0").string(), &error);
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    m_thread.join();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  std::string Dir() const { return m_dir.string(); }
  // What the peer received (read after the port is closed).
  const std::vector<uint8_t>& Received() const { return m_received; }

 private:
  void Serve() {
    std::vector<scsi_socket::PollItem> items{{m_listener.Get(), true}};
    if (scsi_socket::Poll(items, 5000) <= 0) return;
    UniqueFd connection = scsi_socket::Accept(m_listener.Get());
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

  fs::path m_dir;
  UniqueFd m_listener;
  std::vector<std::vector<uint8_t>> m_replies;
  std::vector<uint8_t> m_received;
  std::thread m_thread;
};

std::vector<uint8_t> Reply(uint32_t result, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> framed(8);
  StoreLe32(framed.data(), result);
  StoreLe32(framed.data() + 4, static_cast<uint32_t>(bytes.size()));
  framed.insert(framed.end(), bytes.begin(), bytes.end());
  return framed;
}

TEST(EmulatorScsiBackend, AbsentSocketIsAPortThatCannotBeOpened) {
  EmulatorScsiBackend backend(fs::temp_directory_path() / "qv-no-such-emulator-folder");
  EXPECT_EQ(backend.Open(0), nullptr);
}

TEST(EmulatorScsiBackend, FramesRequestsAndAppliesReplies) {
  ScriptedPeer peer({Reply(0, {7, 7, 7}), Reply(3, {1, 2}), Reply(0, {})});
  {
    EmulatorScsiBackend backend(peer.Dir());
    std::unique_ptr<ScsiPort> port = backend.Open(0);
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

TEST(EmulatorScsiBackend, FailingResultsAndABrokenConnectionSayWhy) {
  using Category = PlatformError::Category;
  struct Case {
    Category category;
    const char* text;
  };
  const Case cases[] = {
      {Category::kTransport, "emulator failed the request"},
      {Category::kRequest, "emulator refused the request"},
      {Category::kNoDevice, "no emulated device at that address"},
      {Category::kDeviceStatus, "emulator does not support the command"},
      {Category::kUnspecified, "emulator result 9"},
      {Category::kTransport, "emulator connection broken"},  // the peer has no more replies
      {Category::kTransport, "emulator connection broken"},  // and the port stays broken
  };
  ScriptedPeer peer({Reply(1, {}), Reply(2, {5}), Reply(3, {}), Reply(4, {}), Reply(9, {})});
  EmulatorScsiBackend backend(peer.Dir());
  std::unique_ptr<ScsiPort> port = backend.Open(0);
  ASSERT_NE(port, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> buffer(48, 0);
    const PassThroughResult result = port->Execute(buffer.data(), 44, 48);
    EXPECT_EQ(result.GetCategory(), c.category);
    EXPECT_EQ(result.Text(), c.text);
  }
}

TEST(EmulatorScsiBackend, ReplyThatBreaksTheFramingBreaksThePort) {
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
    ScriptedPeer peer({c.reply});
    EmulatorScsiBackend backend(peer.Dir());
    std::unique_ptr<ScsiPort> port = backend.Open(0);
    ASSERT_NE(port, nullptr);
    std::vector<uint8_t> buffer(64, 0);
    EXPECT_FALSE(port->PassThrough(buffer.data(), 44, 48));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_FALSE(port->PassThrough(buffer.data(), 44, 48)) << "and every later request";
  }
}

// A reply of more than fits beside its framing in one call still arrives
// whole.
TEST(EmulatorScsiBackend, LongReplyArrivesWhole) {
  std::vector<uint8_t> data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ScriptedPeer peer({Reply(0, data)});
  EmulatorScsiBackend backend(peer.Dir());
  std::unique_ptr<ScsiPort> port = backend.Open(0);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> buffer(20000, 0);
  ASSERT_TRUE(port->PassThrough(buffer.data(), 44, 20000));
  EXPECT_TRUE(buffer == data);
}

TEST(EmulatorScsiBackend, PeerThatGoesAwayFailsTheRequest) {
  ScriptedPeer peer({});
  EmulatorScsiBackend backend(peer.Dir());
  std::unique_ptr<ScsiPort> port = backend.Open(0);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> buffer(44, 0);
  EXPECT_FALSE(port->PassThrough(buffer.data(), 44, 44));
}

}  // namespace
}  // namespace qv
