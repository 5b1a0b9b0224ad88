#include "snmp/net_snmp_trap_sender.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr int kPatienceMs = 30000;

// A UDP socket on 127.0.0.1 that takes datagrams and never answers.
class SilentReceiver {
 public:
  SilentReceiver() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback UDP socket";
      return;
    }
    m_port = ntohs(address.sin_port);
  }
  ~SilentReceiver() {
    if (m_fd >= 0) ::close(m_fd);
  }
  uint16_t Port() const { return m_port; }
  // Whether a datagram came within the patience.
  bool AwaitDatagram() {
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, kPatienceMs) != 1) return false;
    char buffer[4096];
    return ::recv(m_fd, buffer, sizeof buffer, 0) > 0;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

TrapTarget Target(uint16_t port, TrapKind kind, bool isV3) {
  TrapTarget target;
  target.address = {{127, 0, 0, 1}};
  target.port = port;
  target.community = "public";
  target.kind = kind;
  target.isV3 = isV3;
  if (isV3) {
    target.usm = {"nms", UsmCredentials::Auth::kSha256, "auth-phrase", "priv-phrase"};
    target.engineId = std::string("\x80\x00\x7e\xd9\x05\x01\x02\x03\x04\x05\x06\x07\x08", 13);
  }
  return target;
}

TrapContent Content(const std::string& text) {
  TrapContent content;
  content.trapOid = {1, 3, 6, 1, 4, 1, 32473, 1, 1, 0, 1};
  content.text = text;
  return content;
}

// An inform (or an SNMPv3 inform's probe for the engine ID) whose receiver
// never answers waits on the sender's thread: a trap to another receiver,
// sent meanwhile from another thread, goes out at once.
TEST(NetSnmpTrapSenderTest, ATrapNeverWaitsBehindAnUnansweredInform) {
  for (const bool isV3 : {false, true}) {
    SCOPED_TRACE(isV3 ? "SNMPv3 inform" : "SNMPv2c inform");
    SilentReceiver informReceiver;
    SilentReceiver trapReceiver;
    // A wait no test could see end: only the sender's end stops it.
    auto sender = std::make_unique<NetSnmpTrapSender>(std::chrono::hours(1));
    std::atomic<bool> informReturned{false};
    TrapSendStatus informStatus = TrapSendStatus::kSent;
    std::thread inform([&] {
      std::string error;
      informStatus = sender->Send(Target(informReceiver.Port(), TrapKind::kInform, isV3),
                                  Content("inform"), error);
      informReturned = true;
    });
    ASSERT_TRUE(informReceiver.AwaitDatagram()) << "the inform (or its probe) was sent";

    std::string error;
    EXPECT_EQ(sender->Send(Target(trapReceiver.Port(), TrapKind::kTrap, isV3), Content("trap"),
                           error),
              TrapSendStatus::kSent)
        << error;
    EXPECT_TRUE(trapReceiver.AwaitDatagram());
    EXPECT_FALSE(informReturned.load()) << "the inform still waits for its answer";

    sender.reset();  // ends the wait
    inform.join();
    EXPECT_EQ(informStatus, TrapSendStatus::kNoAnswer);
  }
}

TEST(NetSnmpTrapSenderTest, AnUnansweredInformEndsAfterTheAnswerWait) {
  for (const bool isV3 : {false, true}) {
    SCOPED_TRACE(isV3 ? "SNMPv3 inform" : "SNMPv2c inform");
    SilentReceiver receiver;
    NetSnmpTrapSender sender(50ms);
    std::string error;
    EXPECT_EQ(sender.Send(Target(receiver.Port(), TrapKind::kInform, isV3), Content("lost"),
                          error),
              TrapSendStatus::kNoAnswer);
    EXPECT_TRUE(receiver.AwaitDatagram());
  }
}

// Several senders (each with its thread) share the library's process-wide
// lists; their sends take turns without waiting for one another's answers.
TEST(NetSnmpTrapSenderTest, TwoSendersSendSideBySide) {
  SilentReceiver receiver;
  NetSnmpTrapSender first;
  NetSnmpTrapSender second;
  auto sendMany = [&](NetSnmpTrapSender& sender, bool isV3) {
    for (int i = 0; i < 20; ++i) {
      std::string error;
      EXPECT_EQ(sender.Send(Target(receiver.Port(), TrapKind::kTrap, isV3), Content("t"), error),
                TrapSendStatus::kSent);
    }
  };
  std::thread other([&] { sendMany(second, true); });
  sendMany(first, false);
  other.join();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(receiver.AwaitDatagram()) << i;
}

}  // namespace
}  // namespace qv
