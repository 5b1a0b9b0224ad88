/*
 * Drives a TunnelStreamService through Write and Read and checks when streams open, carry bytes,
 * fail and go away. The fixture gives the service a factory that makes a recording double of the
 * web interface and keeps a shared record of it. A test sets the answer or the end through that
 * record, and can still look at it after the service has dropped the interface. The last test puts
 * the real built-in page behind the service instead.
 */
#include "emulator/tunnel_stream_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/builtin_web_interface.h"

namespace qv {
namespace {

// What each stream's interface was given and still has to answer; shared
// with the test so it survives the interface.
struct StreamRecord {
  std::string delivered;
  std::string answer;
  bool ended = false;      // the far end closed
  bool destroyed = false;
};

class RecordingInterface : public WebInterface {
 public:
  explicit RecordingInterface(std::shared_ptr<StreamRecord> record)
      : m_record(std::move(record)) {}
  // The mark lands in the shared record, which m_opened keeps alive, so a test can tell that the
  // service released the interface without touching freed memory.
  ~RecordingInterface() override { m_record->destroyed = true; }
  bool Deliver(const char* data, size_t length) override {
    if (m_record->ended) return false;
    m_record->delivered.append(data, length);
    return true;
  }
  long Collect(char* dest, size_t capacity) override {
    // The leftover answer is checked before the end: with "last words" pending and ended set, the
    // first call returns 10 bytes and the next one -1.
    if (m_record->answer.empty()) return m_record->ended ? -1 : 0;
    size_t count = std::min(capacity, m_record->answer.size());
    std::memcpy(dest, m_record->answer.data(), count);
    m_record->answer.erase(0, count);
    return static_cast<long>(count);
  }

 private:
  std::shared_ptr<StreamRecord> m_record;
};

class TunnelStreamServiceTest : public ::testing::Test {
 protected:
  // The factory captures the fixture, not a copy of its state, so changing m_refuse between two
  // connects affects the later one. A refused connect adds no record.
  TunnelStreamServiceTest()
      : m_service([this]() -> std::unique_ptr<WebInterface> {
          if (m_refuse) return nullptr;
          auto record = std::make_shared<StreamRecord>();
          m_opened.push_back(record);
          return std::make_unique<RecordingInterface>(record);
        }) {}

  // True when the whole write was taken, false when the request fails.
  bool Write(uint8_t instance, const std::string& bytes) {
    int32_t taken = m_service.Write(instance, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()));
    // A write is all or nothing: a partial count would be a broken result, not a success, so it
    // fails the test here.
    EXPECT_TRUE(taken == -1 || taken == static_cast<int32_t>(bytes.size()));
    return taken >= 0;
  }
  // Reads with `capacity`; the bytes read, or "<fail>".
  std::string Read(uint8_t instance, uint32_t capacity = 2048) {
    std::vector<uint8_t> buffer(capacity);
    int32_t count = m_service.Read(instance, buffer.data(), capacity);
    if (count < 0) return "<fail>";
    EXPECT_LE(static_cast<size_t>(count), capacity);
    return std::string(buffer.begin(), buffer.begin() + count);
  }

  // The length is given because a plain literal would end at the embedded zero: 15 characters plus
  // the zero make 16, and 18 plus the zero make 19 below.
  const std::string m_connect = std::string("Socket connect!\0", 16);
  const std::string m_disconnect = std::string("Socket disconnect!\0", 19);
  bool m_refuse = false;
  std::vector<std::shared_ptr<StreamRecord>> m_opened;
  TunnelStreamService m_service;
};

TEST_F(TunnelStreamServiceTest, RecognisesTheMessagesWithOrWithoutTheirZero) {
  struct Case {
    std::string bytes;
    bool connect;
    bool disconnect;
  };
  // Matching is exact apart from one optional zero: 19 bytes of the disconnect message pass, while
  // a second zero makes 20 and is rejected, as are a missing mark, an extra letter and other case.
  const std::vector<Case> cases = {
      {std::string("Socket connect!\0", 16), true, false},
      {"Socket connect!", true, false},
      {std::string("Socket disconnect!\0", 19), false, true},
      {"Socket disconnect!", false, true},
      {"Socket connect!x", false, false},
      {"Socket disconnect", false, false},
      {std::string("Socket disconnect!\0\0", 20), false, false},
      {"socket connect!", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(TunnelStreamService::IsConnectMessage(data, c.bytes.size()), c.connect);
    EXPECT_EQ(TunnelStreamService::IsDisconnectMessage(data, c.bytes.size()), c.disconnect);
  }
}

TEST_F(TunnelStreamServiceTest, StreamCarriesBytesBothWays) {
  EXPECT_EQ(Read(5), "") << "no stream: nothing pending";
  ASSERT_TRUE(Write(5, m_connect));
  ASSERT_EQ(m_opened.size(), 1u);
  EXPECT_EQ(Read(5), "");
  ASSERT_TRUE(Write(5, "GET / "));
  // The request is split over two writes to show that the interface gets one continuous run of
  // bytes, with nothing added at the boundary.
  ASSERT_TRUE(Write(5, "HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(m_opened[0]->delivered, "GET / HTTP/1.0\r\n\r\n");
  m_opened[0]->answer = "0123456789";
  EXPECT_EQ(Read(5, 4), "0123") << "never more than asked for";
  EXPECT_EQ(Read(5, 2048), "456789");
  EXPECT_EQ(Read(5), "");
  ASSERT_TRUE(Write(5, m_disconnect));
  EXPECT_TRUE(m_opened[0]->destroyed);
  EXPECT_EQ(m_service.OpenStreamCount(), 0u);
}

TEST_F(TunnelStreamServiceTest, StreamsOfDifferentInstancesAreSeparate) {
  ASSERT_TRUE(Write(1, m_connect));
  ASSERT_TRUE(Write(2, m_connect));
  ASSERT_TRUE(Write(64, m_connect));
  ASSERT_EQ(m_opened.size(), 3u);
  Write(1, "a");
  Write(2, "b");
  Write(64, "c");
  EXPECT_EQ(m_opened[0]->delivered, "a");
  EXPECT_EQ(m_opened[1]->delivered, "b");
  EXPECT_EQ(m_opened[2]->delivered, "c");
  m_opened[1]->answer = "for two";
  EXPECT_EQ(Read(1), "");
  EXPECT_EQ(Read(64), "");
  EXPECT_EQ(Read(2), "for two");
  Write(2, "Socket disconnect!");  // the event poller's form, no zero
  EXPECT_TRUE(m_opened[1]->destroyed);
  EXPECT_TRUE(m_service.IsOpen(1));
  EXPECT_TRUE(m_service.IsOpen(64));
  EXPECT_FALSE(m_service.IsOpen(2));
  EXPECT_EQ(m_service.OpenStreamCount(), 2u);
}

TEST_F(TunnelStreamServiceTest, FarEndCloseFailsTheReadOnceEverythingWasRead) {
  ASSERT_TRUE(Write(9, m_connect));
  m_opened[0]->answer = "last words";
  m_opened[0]->ended = true;
  EXPECT_EQ(Read(9), "last words");
  // This failing read is also what removes the stream, so the checks after it find the instance
  // closed, data refused, and a disconnect still accepted.
  EXPECT_EQ(Read(9), "<fail>");
  EXPECT_FALSE(m_service.IsOpen(9));
  EXPECT_FALSE(Write(9, "more")) << "the stream is gone";
  EXPECT_TRUE(Write(9, m_disconnect)) << "a late disconnect is harmless";
}

TEST_F(TunnelStreamServiceTest, RefusedWritesFail) {
  EXPECT_FALSE(Write(3, "data before connect"));
  m_refuse = true;
  EXPECT_FALSE(Write(3, m_connect)) << "web interface cannot be reached";
  EXPECT_FALSE(m_service.IsOpen(3));
  m_refuse = false;
  // The refused connect left nothing behind, so the same instance can open now and its record is
  // the first in m_opened.
  ASSERT_TRUE(Write(3, m_connect));
  m_opened[0]->ended = true;
  EXPECT_FALSE(Write(3, "to a closed far end"));
}

TEST_F(TunnelStreamServiceTest, ConnectOnABusyInstanceStartsAFreshStream) {
  ASSERT_TRUE(Write(4, m_connect));
  m_opened[0]->answer = "stale";
  // The second connect replaces the interface, and the unread answer goes with the old one, so the
  // count stays at 1.
  ASSERT_TRUE(Write(4, m_connect));
  EXPECT_TRUE(m_opened[0]->destroyed);
  EXPECT_EQ(Read(4), "");
  EXPECT_EQ(m_service.OpenStreamCount(), 1u);
}

TEST(TunnelStreamServiceBuiltinTest, ServesTheBuiltinPageOverTheStream) {
  std::vector<std::string> events;
  TunnelStreamService service([&events]() {
    return std::make_unique<BuiltinWebInterface>(
        FirmwareProfile::ForPort(1),
        [&events](char level, const std::string& text) {
          events.push_back(std::string(1, level) + text);
        });
  });
  auto bytes = [](const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
  };
  std::string request = "GET /event?level=E&text=Battery HTTP/1.0\r\n\r\n";
  // The length of 16 takes in the literal's own terminating zero after its 15 characters.
  ASSERT_TRUE(service.Write(12, bytes("Socket connect!"), 16) == 16);
  ASSERT_TRUE(service.Write(12, bytes(request), static_cast<uint32_t>(request.size())) > 0);
  std::string answer;
  uint8_t buffer[2048];
  int32_t count;
  // The loop stops on 0 as well as on -1; the check after it tells a page that finished its answer
  // from one that merely had nothing ready.
  while ((count = service.Read(12, buffer, sizeof buffer)) > 0) {
    answer.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(count));
  }
  EXPECT_EQ(count, -1);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(events, (std::vector<std::string>{"EBattery"}));
}

}  // namespace
}  // namespace qv
