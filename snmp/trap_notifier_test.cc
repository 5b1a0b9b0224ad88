#include "snmp/trap_notifier.h"

#include "common/service_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct SentTrap {
  TrapTarget target;
  TrapContent content;
};

// Records every trap; fails the sends a test asks to fail.
class RecordingSender : public TrapSender {
 public:
  TrapSendStatus Send(const TrapTarget& target, const TrapContent& content,
                      std::string& error) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (onSend) onSend(target);
    m_sent.push_back({target, content});
    auto planned = plannedStatus.find(target.port);
    if (planned == plannedStatus.end()) return TrapSendStatus::kSent;
    if (planned->second == TrapSendStatus::kSessionFailed) {
      error = "Failure in sendto (Operation not permitted)";
    }
    return planned->second;
  }
  std::vector<SentTrap> Sent() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sent;
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sent.size();
  }
  std::vector<uint16_t> SentPorts() {
    std::vector<uint16_t> ports;
    for (const SentTrap& trap : Sent()) ports.push_back(trap.target.port);
    return ports;
  }

  // Status to answer for a target port (kSent when not listed).
  std::map<uint16_t, TrapSendStatus> plannedStatus;
  // Runs inside Send, before the trap is recorded.
  std::function<void(const TrapTarget&)> onSend;

 private:
  std::mutex m_mutex;
  std::vector<SentTrap> m_sent;
};

class TrapNotifierTest : public ::testing::Test {
 protected:
  TrapNotifierTest() {
    store.SetFileName(folder.PathOf("qvrlbnsvr.conf"));
  }

  std::vector<uint32_t> TrapOid(uint32_t enterprise) {
    return {1, 3, 6, 1, 4, 1, enterprise, 1, 1, 0, 1};
  }
  TrapTarget Target(Ipv4Address address, uint16_t port,
                    std::string community = "public") {
    return {address, port, std::move(community)};
  }

  TempFolder folder;
  ConfigStore store{DefaultFileSystem()};
  RecordingSender sender;
  std::ostringstream out;
  TrapNotifier notifier{store, sender, out};
};

TEST_F(TrapNotifierTest, AFreshNotifierSendsNothing) {
  notifier.SendTrap('E', "event");
  EXPECT_EQ(notifier.SendTestTrap("test"), 0);
  notifier.SetLevelFlags(7);
  notifier.SendTrap('E', "event");
  ASSERT_EQ(notifier.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
  notifier.SetLevelFlags(0);
  notifier.SendTrap('I', "event");
  EXPECT_TRUE(sender.Sent().empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(TrapNotifierTest, OnlyTheLettersOfEnabledLevelsSend) {
  ASSERT_EQ(notifier.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
  const int letters[] = {'I', 'W', 'E', 'i', 'w', 'e',
                         'X', 0,   ' ', 'I' + 256, -1};
  size_t expectedCount = 0;
  for (int flags = 0; flags < 256; ++flags) {
    notifier.SetLevelFlags(static_cast<uint8_t>(flags));
    for (int letter : letters) {
      SCOPED_TRACE("flags " + std::to_string(flags) + " letter " +
                   std::to_string(letter));
      bool expected = (letter == 'I' && (flags & 1)) ||
                      (letter == 'W' && (flags & 2)) ||
                      (letter == 'E' && (flags & 4));
      notifier.SendTrap(letter, "event");
      if (expected) ++expectedCount;
      ASSERT_EQ(sender.Sent().size(), expectedCount);
    }
  }
}

TEST_F(TrapNotifierTest, OneEventGoesToTheValidDestinationsInOrder) {
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "", 2000, nullptr), -1);
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  notifier.SetLevelFlags(4);
  notifier.SendTrap('E', "Controller 1 overheated");

  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, Target({{10, 0, 0, 1}}, 1000));
  EXPECT_EQ(sent[1].target, Target({{10, 0, 0, 3}}, 3000));
  for (const SentTrap& trap : sent) {
    EXPECT_EQ(trap.content.trapOid, TrapOid(32473));
    EXPECT_EQ(trap.content.text, "Controller 1 overheated");
  }
}

TEST_F(TrapNotifierTest, TheTextTravelsByteForByte) {
  ASSERT_EQ(notifier.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
  notifier.SetLevelFlags(1);
  std::string texts[] = {"", "Caf\xc3\xa9 \xff\x01\r\n%s%n",
                         std::string(2000, 'x')};
  for (const std::string& text : texts) {
    notifier.SendTrap('I', text.c_str());
  }
  notifier.SendTrap('I', nullptr);
  std::string withZero("a\0b", 3);
  EXPECT_EQ(notifier.SendTestTrap(withZero), 1);

  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].content.text, texts[i]);
  EXPECT_EQ(sent[3].content.text, "");
  EXPECT_EQ(sent[4].content.text, withZero);
}

TEST_F(TrapNotifierTest, PortZeroMeansTheStandardTrapPort) {
  ASSERT_EQ(notifier.SetTrapClient(1, "127.0.0.1", 0, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "127.0.0.1", 65535, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(3, "127.0.0.1", 1, nullptr), 0);
  EXPECT_EQ(notifier.SendTestTrap("t"), 3);
  EXPECT_EQ(sender.SentPorts(), (std::vector<uint16_t>{162, 65535, 1}));
}

TEST_F(TrapNotifierTest, AnIndexOutsideOneToThreeChangesNothing) {
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  for (int index : {0, 4, -1, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(notifier.SetTrapClient(index, "10.9.9.9", 9, nullptr), 0);
    EXPECT_EQ(notifier.SetTrapClient(index, "bad", 9, nullptr), 0);
  }
  EXPECT_EQ(notifier.SendTestTrap("t"), 1);
  EXPECT_EQ(sender.SentPorts(), (std::vector<uint16_t>{2000}));
  EXPECT_EQ(out.str(), "");
}

TEST_F(TrapNotifierTest, AnInvalidAddressClearsTheDestination) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  EXPECT_EQ(notifier.SetTrapClient(1, "300.1.1.1", 1000, nullptr), -1);
  EXPECT_EQ(out.str(), "Invalid Address: 300.1.1.1 \n");
  notifier.SetLevelFlags(7);
  notifier.SendTrap('W', "first");
  notifier.SendTrap('W', "second");
  EXPECT_EQ(sender.SentPorts(), (std::vector<uint16_t>{2000, 2000}));
}

TEST_F(TrapNotifierTest, BadAddressesAreRefusedAndShownSafely) {
  struct Case {
    std::string address;
    std::string line;
  };
  const Case cases[] = {
      {"300.1.1.1", "Invalid Address: 300.1.1.1 \n"},
      {"1.2.3", "Invalid Address: 1.2.3 \n"},
      {"a.b.c.d", "Invalid Address: a.b.c.d \n"},
      {"localhost", "Invalid Address: localhost \n"},
      {std::string(40, '1'),
       "Invalid Address: " + std::string(40, '1') + " \n"},
      {"1.2.3.4" + std::string(33, ' '),
       "Invalid Address: 1.2.3.4" + std::string(33, ' ') + " \n"},
      {"%n%n%s%s", "Invalid Address: %n%n%s%s \n"},
      {"1.2.3.4\r\nSet trap client 6.6.6.6 162",
       "Invalid Address: 1.2.3.4\\x0D\\x0ASet trap client 6.6.6.6 162 \n"},
      {"1.2.3.4\n", "Invalid Address: 1.2.3.4\\x0A \n"},
      {"\x7f\x1b[2J", "Invalid Address: \\x7F\\x1B[2J \n"},
      {"", "Invalid Address:  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    out.str("");
    EXPECT_EQ(notifier.SetTrapClient(1, c.address.c_str(), 162, nullptr), -1);
    EXPECT_EQ(out.str(), c.line);
  }
  out.str("");
  EXPECT_EQ(notifier.SetTrapClient(1, nullptr, 162, nullptr), -1);
  EXPECT_EQ(out.str(), "Invalid Address:  \n");
  EXPECT_EQ(notifier.SendTestTrap("t"), 0);
  EXPECT_TRUE(sender.Sent().empty());
}

TEST_F(TrapNotifierTest, AFailedSendDoesNotStopTheNext) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  sender.plannedStatus[1000] = TrapSendStatus::kSessionFailed;
  sender.plannedStatus[2000] = TrapSendStatus::kSendFailed;
  notifier.SetLevelFlags(2);
  notifier.SendTrap('W', "event");
  EXPECT_EQ(sender.SentPorts(), (std::vector<uint16_t>{1000, 2000, 3000}));
  EXPECT_EQ(out.str(),
            "SNMP++ Session Create Fail, "
            "Failure in sendto (Operation not permitted)\n");
  EXPECT_EQ(notifier.SendTestTrap("test"), 1);
}

// Each trap is counted for its destination, sent or failed either way; an
// unused destination counts nothing.
TEST_F(TrapNotifierTest, TrapsAreCountedByDestinationAndOutcome) {
  ServiceMetrics metrics(0);
  notifier.SetMetrics(&metrics);
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  sender.plannedStatus[1000] = TrapSendStatus::kSendFailed;
  notifier.SetLevelFlags(4);
  notifier.SendTrap('E', "event");
  notifier.SendTrap('W', "not enabled");
  notifier.SendTestTrap("test");
  EXPECT_EQ(metrics.TrapsSent(1), 0u);
  EXPECT_EQ(metrics.TrapFailures(1), 2u);
  EXPECT_EQ(metrics.TrapsSent(2) + metrics.TrapFailures(2), 0u);
  EXPECT_EQ(metrics.TrapsSent(3), 2u);
  EXPECT_EQ(metrics.TrapFailures(3), 0u);
}

TEST_F(TrapNotifierTest, TheCommunityIsTheCallersOrTheConfiguredOne) {
  ASSERT_TRUE(store.SetString("/root/snmp/trap", "community", "s3cret"));
  notifier.LoadSettings();
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, "other"), 0);
  EXPECT_EQ(notifier.SendTestTrap("t"), 2);
  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target.community, "s3cret");
  EXPECT_EQ(sent[1].target.community, "other");
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
}

TEST_F(TrapNotifierTest, LoadingWithoutSettingsShowsThreeEmptyDestinations) {
  notifier.LoadSettings();
  const std::string once = "Set trap client  0\r\nInvalid Address:  \n";
  EXPECT_EQ(out.str(), once + once + once);
  notifier.SendTrap('E', "event");
  EXPECT_EQ(notifier.SendTestTrap("t"), 0);
  EXPECT_TRUE(sender.Sent().empty());
}

TEST_F(TrapNotifierTest, LoadingAppliesTheStoredSettings) {
  ASSERT_TRUE(store.SetByte("/root/snmp/trap", "levelflag", 5));
  ASSERT_TRUE(store.SetInt("/root/snmp/trap", "enterprise", 0x7a69));
  ASSERT_TRUE(store.SetString("/root/snmp/trap/trap1", "ip", "127.0.0.1"));
  ASSERT_TRUE(store.SetShort("/root/snmp/trap/trap1", "port", 0x2000));
  ASSERT_TRUE(store.SetString("/root/snmp/trap/trap2", "ip", "300.1.1.1"));
  ASSERT_TRUE(store.SetShort("/root/snmp/trap/trap2", "port", 162));
  ASSERT_TRUE(store.SetString("/root/snmp/trap/trap3", "ip", "10.1.2.3"));
  notifier.LoadSettings();
  EXPECT_EQ(out.str(),
            "Set trap client 127.0.0.1 8192\r\n"
            "Set trap client 300.1.1.1 162\r\n"
            "Invalid Address: 300.1.1.1 \n"
            "Set trap client 10.1.2.3 0\r\n");

  notifier.SendTrap('W', "warning");
  notifier.SendTrap('E', "error");
  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, Target({{127, 0, 0, 1}}, 8192));
  EXPECT_EQ(sent[1].target, Target({{10, 1, 2, 3}}, 162));
  EXPECT_EQ(sent[0].content.trapOid, TrapOid(0x7a69));
  EXPECT_EQ(sent[0].content.text, "error");
}

TEST_F(TrapNotifierTest, StoredControlBytesCannotStartALineOfTheirOwn) {
  ASSERT_TRUE(store.SetString("/root/snmp/trap/trap1", "ip", "1.2.3.4\r\nX"));
  ASSERT_TRUE(store.SetShort("/root/snmp/trap/trap1", "port", 162));
  notifier.LoadSettings();
  const std::string empty = "Set trap client  0\r\nInvalid Address:  \n";
  EXPECT_EQ(out.str(),
            "Set trap client 1.2.3.4\\x0D\\x0AX 162\r\n"
            "Invalid Address: 1.2.3.4\\x0D\\x0AX \n" + empty + empty);
}

TEST_F(TrapNotifierTest, AnEmptyStoredCommunityMeansPublic) {
  ASSERT_TRUE(store.SetString("/root/snmp/trap", "community", ""));
  notifier.LoadSettings();
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  EXPECT_EQ(notifier.SendTestTrap("t"), 1);
  EXPECT_EQ(sender.Sent().at(0).target.community, "public");
}

TEST_F(TrapNotifierTest, ASetterWaitsUntilTheEventIsSent) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  std::thread setter;
  sender.onSend = [&](const TrapTarget& target) {
    if (target.port != 1000 || setter.joinable()) return;
    setter = std::thread(
        [&] { notifier.SetTrapClient(3, "10.0.0.4", 4000, nullptr); });
    // Without the lock the setter would be done well within this pause.
    std::this_thread::sleep_for(50ms);
  };
  EXPECT_EQ(notifier.SendTestTrap("first"), 2);
  setter.join();
  sender.onSend = nullptr;
  EXPECT_EQ(notifier.SendTestTrap("second"), 2);
  EXPECT_EQ(sender.SentPorts(),
            (std::vector<uint16_t>{1000, 3000, 1000, 4000}));
}

TEST_F(TrapNotifierTest, ChangingDestinationsWhileSendingTearsNone) {
  // Each destination flips between two settings; every trap must carry
  // one of them whole (address, port and community from the same call).
  const TrapTarget choices[3][2] = {
      {Target({{10, 0, 1, 1}}, 1001, "a"), Target({{10, 0, 1, 2}}, 1002, "b")},
      {Target({{10, 0, 2, 1}}, 2001, "c"), Target({{10, 0, 2, 2}}, 2002, "d")},
      {Target({{10, 0, 3, 1}}, 3001, "e"), Target({{10, 0, 3, 2}}, 3002, "f")},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> setters;
  for (int index = 1; index <= 3; ++index) {
    setters.emplace_back([&, index] {
      for (unsigned round = 0; !stop.load(); ++round) {
        const TrapTarget& choice = choices[index - 1][round % 2];
        std::string address = choice.address.ToText();
        if (round % 7 == 3) {
          notifier.SetTrapClient(index, "bad", 1, nullptr);
        } else {
          notifier.SetTrapClient(index, address.c_str(), choice.port,
                                 choice.community.c_str());
        }
        notifier.SetLevelFlags(static_cast<uint8_t>(round % 2 ? 7 : 4));
        if (round == 0) ++started;
      }
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  // The setters may all sit descheduled at a moment that sends nothing (an
  // unusable address, or levels without errors): send until traps went out
  // while they run, not a fixed count of attempts.
  for (int event = 0; event < 2000 || sender.SentCount() < 200; ++event) {
    notifier.SendTrap('E', "event");
  }
  stop = true;
  for (std::thread& setter : setters) setter.join();

  std::vector<SentTrap> sent = sender.Sent();
  EXPECT_FALSE(sent.empty());
  for (const SentTrap& trap : sent) {
    int index = trap.target.port / 1000;
    ASSERT_GE(index, 1);
    ASSERT_LE(index, 3);
    EXPECT_TRUE(trap.target == choices[index - 1][0] ||
                trap.target == choices[index - 1][1]);
  }
}

}  // namespace
}  // namespace qv
