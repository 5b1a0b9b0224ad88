/*
 * Runs a TrapNotifier against a sender that records traps instead of using the network, and checks
 * what reached it, the console text and the returned counts. The fixture gives each test its own
 * store in a temporary folder, a recorder and a notifier; tests about time build a second notifier
 * on a clock that stands still. Plain traps are recorded before the sending call returns and can
 * be checked at once, while informs go through a queue's thread, so those tests poll with a limit
 * of 30 seconds. Near the end, real threads check that setters and sends exclude each other.
 */
#include "snmp/trap_notifier.h"

#include "common/service_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Copies of what Send was given, since its arguments are references that need not outlast the
// call.
struct SentTrap {
  TrapTarget target;
  TrapContent content;
};

// Records every trap; fails the sends a test asks to fail.
class RecordingSender : public TrapSender {
 public:
  // Records the trap before choosing the answer, so the list holds every try, including those that
  // are answered as failed.
  TrapSendStatus Send(const TrapTarget& target, const TrapContent& content,
                      std::string& error) override {
    // Outside the lock, so that a send held by a test does not hold up the
    // sends of other threads.
    if (onSend) onSend(target);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sent.push_back({target, content});
    auto planned = plannedStatus.find(target.port);
    if (planned == plannedStatus.end()) return TrapSendStatus::kSent;
    // Only this status gets an error text, as it is the only one for which the notifier prints
    // one.
    if (planned->second == TrapSendStatus::kSessionFailed) {
      error = "Failure in sendto (Operation not permitted)";
    }
    return planned->second;
  }
  // Returns a copy, so that a test can go through it while other threads are still sending.
  std::vector<SentTrap> Sent() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sent;
  }
  // Gives the number without copying the list, for a loop that asks after each event.
  size_t SentCount() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sent.size();
  }
  std::vector<std::string> SentCommunities() {
    std::vector<std::string> communities;
    for (const SentTrap& trap : Sent()) communities.push_back(trap.target.community);
    return communities;
  }
  std::vector<uint16_t> SentPorts() {
    std::vector<uint16_t> ports;
    for (const SentTrap& trap : Sent()) ports.push_back(trap.target.port);
    return ports;
  }

  // Status to answer for a target port (kSent when not listed).
  std::map<uint16_t, TrapSendStatus> plannedStatus;
  // Runs inside Send, before the trap is recorded (without the lock).
  std::function<void(const TrapTarget&)> onSend;

 private:
  std::mutex m_mutex;
  std::vector<SentTrap> m_sent;
};

class TrapNotifierTest : public ::testing::Test {
 protected:
  TrapNotifierTest() {
    // Set after the notifier has been built, which works because its constructor does not read the
    // store.
    store.SetFileName(folder.PathOf("qvrlbnsvr.conf"));
  }

  // The value expected in snmpTrapOID.0: the only part that changes is the enterprise number.
  std::vector<uint32_t> TrapOid(uint32_t enterprise) {
    return {1, 3, 6, 1, 4, 1, enterprise, 1, 1, 0, 1};
  }
  // The community defaults to "public", which is what a notifier uses when none has been
  // configured.
  TrapTarget Target(Ipv4Address address, uint16_t port,
                    std::string community = "public") {
    TrapTarget target;
    target.address = address;
    target.port = port;
    target.community = std::move(community);
    return target;
  }

  // The order matters: members are destroyed in reverse, so the notifier goes first, and with it
  // the threads of its inform queues, while the store, sender and stream it refers to still exist.
  TempFolder folder;
  ConfigStore store{DefaultFileSystem()};
  RecordingSender sender;
  std::ostringstream out;
  TrapNotifier notifier{store, sender, out};
};

// Takes away one condition at a time: first there are neither levels nor destinations, then levels
// without a destination, then a destination without levels. A valid address prints nothing, so the
// console stays empty.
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
  // 'I' + 256 has the same low byte as 'I' and would pass if the level were cut down to a char.
  // The lowercase letters, 0 and -1 must not send either.
  const int letters[] = {'I', 'W', 'E', 'i', 'w', 'e',
                         'X', 0,   ' ', 'I' + 256, -1};
  size_t expectedCount = 0;
  // Goes through every flag byte, so the five unused bits are shown to enable nothing. Each of the
  // three letters is enabled in 128 of the 256 values, which makes 384 traps in all.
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
      // Stops at the first wrong count, since one trap too many or too few would upset every later
      // comparison.
      ASSERT_EQ(sender.Sent().size(), expectedCount);
    }
  }
}

TEST_F(TrapNotifierTest, OneEventGoesToTheValidDestinationsInOrder) {
  // Destination 3 is set before 1, so the order expected below can only come from the numbers, not
  // from the order of the calls.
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
  // Bytes above 0x7F, control characters and printf conversions must pass unchanged, and so must a
  // text of 2000 bytes.
  std::string texts[] = {"", "Caf\xc3\xa9 \xff\x01\r\n%s%n",
                         std::string(2000, 'x')};
  for (const std::string& text : texts) {
    notifier.SendTrap('I', text.c_str());
  }
  // A null text is sent as an empty one, not skipped.
  notifier.SendTrap('I', nullptr);
  // The length is given so that the zero byte becomes part of the string. Only SendTestTrap can
  // carry it, as SendTrap takes a char pointer and would stop after "a".
  std::string withZero("a\0b", 3);
  EXPECT_EQ(notifier.SendTestTrap(withZero), 1);

  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].content.text, texts[i]);
  EXPECT_EQ(sent[3].content.text, "");
  EXPECT_EQ(sent[4].content.text, withZero);
}

TEST_F(TrapNotifierTest, AnAlertCarriesLevelControllerTimeAndTextAfterTheLine) {
  ASSERT_EQ(notifier.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
  notifier.SetLevelFlags(7);
  using Kind = TrapBinding::Kind;
  struct Case {
    int letter;
    int64_t level;
    uint32_t controller;
    AlertTime time;
    std::string dateAndTime;
  };
  // 2005 is 0x07D5 and the 17th is 0x11. Local times take 8 octets, while the UTC case has 3 more
  // for the zone. The lengths are given because the texts hold zero bytes.
  const Case cases[] = {
      {'E', 3, 1, {2005, 3, 17, 14, 5, 9, false}, std::string("\x07\xd5\x03\x11\x0e\x05\x09\0", 8)},
      {'W', 2, 4, {2031, 12, 28, 23, 59, 58, true},
       std::string("\x07\xef\x0c\x1c\x17\x3b\x3a\0+\0\0", 11)},
      // The controller's fields as they came, out of range too.
      {'I', 1, 0, {2000, 0, 31, 63, 63, 63, false}, std::string("\x07\xd0\0\x1f\x3f\x3f\x3f\0", 8)},
  };
  for (const Case& c : cases) {
    // Text and line differ on purpose, so that a mix-up of the two fields would show.
    AlertEvent alert{c.letter, c.controller, c.time, "text alone", "whole line"};
    notifier.SendAlert(alert);
  }
  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    // The line goes into the content's text; the text alone appears only in the fourth object.
    EXPECT_EQ(sent[i].content.text, "whole line");
    // Numbers are expected with empty octets and octets with the number 0, because whole bindings
    // are compared.
    const std::vector<TrapBinding> expected = {
        {{1, 3, 6, 1, 4, 1, 32473, 1, 3, 1, 0}, Kind::kInteger, "", c.level},
        {{1, 3, 6, 1, 4, 1, 32473, 1, 3, 2, 0}, Kind::kUnsigned, "", c.controller},
        {{1, 3, 6, 1, 4, 1, 32473, 1, 3, 3, 0}, Kind::kOctets, c.dateAndTime, 0},
        {{1, 3, 6, 1, 4, 1, 32473, 1, 3, 4, 0}, Kind::kOctets, "text alone", 0},
    };
    EXPECT_EQ(sent[i].content.bindings, expected);
  }
  // The objects follow the configured enterprise number.
  EXPECT_EQ(TrapNotifier::AlertBindings({}, 1234)[3].oid,
            (std::vector<uint32_t>{1, 3, 6, 1, 4, 1, 1234, 1, 3, 4, 0}));
}

TEST_F(TrapNotifierTest, TheTestTrapIsInformationOfNoControllerAtTheTimeInUtc) {
  ASSERT_EQ(notifier.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
  // Taken before the send, to compare the year with the one in the trap.
  const auto before = UtcAlertTime(std::chrono::system_clock::now());
  EXPECT_EQ(notifier.SendTestTrap("marker"), 1);
  const std::vector<TrapBinding> bindings = sender.Sent().at(0).content.bindings;
  ASSERT_EQ(bindings.size(), 4u);
  // 1 is the MIB's number for information; the 0 below stands for no controller.
  EXPECT_EQ(bindings[0].number, 1);
  EXPECT_EQ(bindings[1].number, 0);
  const std::string& time = bindings[2].octets;
  ASSERT_EQ(time.size(), 11u);
  // The casts to unsigned char are needed: where char is signed, 0xD5 or any octet from 0x80 on
  // would turn negative and spoil the year.
  EXPECT_EQ((static_cast<unsigned char>(time[0]) << 8) | static_cast<unsigned char>(time[1]),
            before.year);
  EXPECT_EQ(time.substr(8), std::string("+\0\0", 3));
  EXPECT_EQ(bindings[3].octets, "marker");
}

// A clock that moves only when the test says.
class SteppedClock : public Clock {
 public:
  TimePoint Now() override { return now; }
  // Never blocks and never moves the time: it only reports whether the condition already holds, so
  // whoever waits on this clock goes on at once.
  bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable&,
               std::chrono::milliseconds, const std::function<bool()>& done) override {
    return done();
  }
  TimePoint now{std::chrono::hours(1000)};  // a host up for long
};

// The clock starts at 1000 hours, so the 0 of the first trap shows that the time is counted from
// the notifier's construction and not from the clock's own zero.
TEST_F(TrapNotifierTest, SysUpTimeCountsFromTheNotifiersStartInHundredths) {
  SteppedClock clock;
  TrapNotifier timed(store, sender, out, clock);
  ASSERT_EQ(timed.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
  timed.SendTestTrap("at start");
  // 12345 ms make 1234 hundredths; the last 5 ms are dropped.
  clock.now += 12345ms;
  timed.SendTestTrap("later");
  // Adds exactly 2^32 hundredths of a second, so the 32-bit counter comes round to the same 1234.
  clock.now += std::chrono::milliseconds(uint64_t{1} << 32) * 10;  // TimeTicks wrap
  timed.SendTestTrap("wrapped");
  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].content.upTime, 0u);
  EXPECT_EQ(sent[1].content.upTime, 1234u);
  EXPECT_EQ(sent[2].content.upTime, 1234u);
}

// Only 0 is replaced, by 162; the lowest and highest real ports, 1 and 65535, are kept.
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
    // The index is checked before the address, so even a bad address returns 0 here and prints no
    // line.
    EXPECT_EQ(notifier.SetTrapClient(index, "bad", 9, nullptr), 0);
  }
  EXPECT_EQ(notifier.SendTestTrap("t"), 1);
  EXPECT_EQ(sender.SentPorts(), (std::vector<uint16_t>{2000}));
  EXPECT_EQ(out.str(), "");
}

// Holds the inform's send at a gate to prove that the caller does not wait for it: if SendTrap
// sent the inform itself, it would stop at the gate this same thread holds.
TEST_F(TrapNotifierTest, AnInformDestinationIsServedByItsOwnThreadAndNeverWaitedFor) {
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);  // informs wait here until the test opens it
  sender.onSend = [&](const TrapTarget& target) {
    // Waits at the gate, then lets it go at once, so later informs pass freely after it has been
    // opened.
    if (target.kind == TrapKind::kInform) std::lock_guard<std::mutex> wait(gate);
  };
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  EXPECT_EQ(notifier.SetTrapKind(1, "v2c-inform"), 0);
  // A refused kind leaves destination 2 with plain traps, as the expected list below shows.
  EXPECT_EQ(notifier.SetTrapKind(2, "v9"), -1);
  EXPECT_EQ(notifier.SetTrapKind(4, "v9"), 0) << "an index outside 1 to 3 changes nothing";
  notifier.SetLevelFlags(4);
  // Returns while the inform's send is held: destination 2's trap is sent
  // meanwhile, and so is the next event's.
  notifier.SendTrap('E', "first");
  notifier.SendTrap('E', "second");
  // The gate keeps the first inform from being answered, so at least one is still pending.
  EXPECT_GE(notifier.PendingInforms(1), 1u);
  closed.unlock();
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Both informs must be done before the test ends: the gate is a local that the hook refers to,
  // while the notifier and its queue thread live on in the fixture.
  while (notifier.PendingInforms(1) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(notifier.PendingInforms(1), 0u);
  std::vector<std::pair<uint16_t, TrapKind>> sent;
  for (const SentTrap& trap : sender.Sent()) sent.emplace_back(trap.target.port, trap.target.kind);
  // Informs and traps come from different threads, so their order is not fixed; sorting by port
  // makes the comparison stable.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::pair<uint16_t, TrapKind>>{{1000, TrapKind::kInform},
                                                              {1000, TrapKind::kInform},
                                                              {2000, TrapKind::kTrap},
                                                              {2000, TrapKind::kTrap}}));
}

TEST_F(TrapNotifierTest, LoadingAppliesTheStoredKindAndReportsAnUnknownOne) {
  store.SetString("/root/snmp/trap/trap1", "ip", "10.0.0.1");
  store.SetString("/root/snmp/trap/trap1", "kind", "v2c-inform");
  store.SetString("/root/snmp/trap/trap2", "ip", "10.0.0.2");
  // Begins like an SNMPv3 kind but matches none; the escape byte must be printed as \x1B.
  store.SetString("/root/snmp/trap/trap2", "kind", "v3\x1b");
  store.SetString("/root/snmp/trap/trap3", "ip", "10.0.0.3");
  notifier.LoadSettings();
  EXPECT_NE(out.str().find("Unknown trap kind v3\\x1B of destination 2, v2c-trap is used\n"),
            std::string::npos)
      << out.str();
  // The inform counts as soon as it is queued, so 3 is returned before it need have been sent.
  EXPECT_EQ(notifier.SendTestTrap("t"), 3);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (sender.Sent().size() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::map<uint16_t, TrapKind> kinds;
  // No ports are stored, so all three use the standard one and are told apart by the last octet of
  // the address.
  for (const SentTrap& trap : sender.Sent()) kinds[trap.target.address.bytes[3]] = trap.target.kind;
  EXPECT_EQ(kinds, (std::map<uint16_t, TrapKind>{
                       {1, TrapKind::kInform}, {2, TrapKind::kTrap}, {3, TrapKind::kTrap}}));
}

// "Seals" by putting a mark in front.
struct MarkingSealer : SecretSealer {
  std::optional<std::string> Seal(std::string_view secret) override {
    return "sealed:" + std::string(secret);
  }
  std::string Open(std::string_view stored) override {
    // A text without the mark opens as empty, which the notifier takes as one that cannot be
    // opened.
    return stored.substr(0, 7) == "sealed:" ? std::string(stored.substr(7)) : "";
  }
};

TEST_F(TrapNotifierTest, AnSnmpV3DestinationGetsItsCredentialsAndTheEngineIdMadeOnce) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  EXPECT_EQ(notifier.SetTrapKind(1, "v3-trap"), 0);
  // Without credentials nothing can be sent to it.
  EXPECT_EQ(notifier.SendTestTrap("t"), 0);
  // Each of the three calls has one thing wrong: the protocol, a phrase of 5 bytes where 8 are
  // needed, and the empty user.
  EXPECT_EQ(notifier.SetUsm(1, "nms", "MD5", "auth-phrase", "priv-phrase"), -1);
  EXPECT_EQ(notifier.SetUsm(1, "nms", "SHA-256", "short", "priv-phrase"), -1);
  EXPECT_EQ(notifier.SetUsm(1, "", "SHA-256", "auth-phrase", "priv-phrase"), -1);
  EXPECT_EQ(notifier.SetUsm(1, "nms", "SHA-512", "auth-phrase", "priv-phrase"), 0);
  EXPECT_EQ(notifier.SendTestTrap("t"), 1);
  // The first record is the trap sent after the credentials were accepted, as the earlier attempt
  // never reached the sender.
  const TrapTarget sent = sender.Sent().at(0).target;
  EXPECT_TRUE(sent.isV3);
  EXPECT_EQ(sent.kind, TrapKind::kTrap);
  EXPECT_EQ(sent.usm, (UsmCredentials{"nms", UsmCredentials::Auth::kSha512, "auth-phrase",
                                      "priv-phrase"}));
  // RFC 3411 format 5 under the enterprise number 32473, 8 random octets.
  ASSERT_EQ(sent.engineId.size(), 13u);
  // 32473 is 0x7ED9; with the top bit of the first octet set this gives 80 00 7E D9, followed by
  // the format octet 05.
  EXPECT_EQ(sent.engineId.substr(0, 5), std::string("\x80\x00\x7e\xd9\x05", 5));
  uint8_t stored[13] = {};
  ASSERT_TRUE(store.GetBytes("/root/snmp/trap", "engineid", stored, sizeof stored));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stored), 13), sent.engineId);
  // Kept: a notifier of the next start uses the same one.
  TrapNotifier next(store, sender, out);
  // The second notifier has no ID in memory and has to read it from the store; a newly made one
  // would differ in its random octets.
  EXPECT_EQ(next.EngineId(), sent.engineId);
  // Both pass phrases contain this word, so finding it would mean that one of them had been
  // printed.
  EXPECT_EQ(out.str().find("phrase"), std::string::npos);
}

TEST_F(TrapNotifierTest, LoadingOpensTheSealedPassPhrasesOfAnSnmpV3Destination) {
  MarkingSealer sealer;
  store.SetString("/root/snmp/trap/trap2", "ip", "10.0.0.2");
  store.SetString("/root/snmp/trap/trap2", "kind", "v3-inform");
  store.SetString("/root/snmp/trap/trap2", "user", "nms");
  store.SetString("/root/snmp/trap/trap2", "auth", "SHA-256");
  store.SetString("/root/snmp/trap/trap2", "authpass", "sealed:auth-phrase");
  store.SetString("/root/snmp/trap/trap2", "privpass", "sealed:priv-phrase");
  store.SetString("/root/snmp/trap/trap3", "ip", "10.0.0.3");
  store.SetString("/root/snmp/trap/trap3", "kind", "v3-trap");
  store.SetString("/root/snmp/trap/trap3", "user", "nms");
  // Destination 3 lacks the protocol and the second phrase, and this one does not open, so its
  // credentials are refused.
  store.SetString("/root/snmp/trap/trap3", "authpass", "not sealed");
  // Must come before LoadSettings, which opens the phrases while it loads.
  notifier.SetSealer(&sealer);
  notifier.LoadSettings();
  EXPECT_NE(out.str().find("Destination 3 is SNMPv3 but its user, protocol or pass phrases "
                           "cannot be used: nothing is sent to it\n"),
            std::string::npos)
      << out.str();
  // Only the inform of destination 2 is queued; destination 3 is valid but has no credentials.
  EXPECT_EQ(notifier.SendTestTrap("t"), 1);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (sender.Sent().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sender.Sent().size(), 1u);
  EXPECT_EQ(sender.Sent()[0].target.usm.authPassPhrase, "auth-phrase");
  EXPECT_EQ(sender.Sent()[0].target.kind, TrapKind::kInform);
  // The warning about destination 3 itself contains "pass phrases", so the search includes the
  // line end to avoid matching it.
  EXPECT_EQ(out.str().find("phrase\n"), std::string::npos);
}

TEST_F(TrapNotifierTest, SetCommunityReachesTheDestinationsWithoutOneOfTheirOwn) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, "own"), 0);
  notifier.SetCommunity("s3cret");
  notifier.SendTestTrap("t");
  notifier.SetCommunity("");
  notifier.SendTestTrap("t");
  // Two entries for each trap: destination 1 follows the shared community, to "s3cret" and then
  // back to "public" when it is set empty, while destination 2 keeps the one it was given.
  EXPECT_EQ(sender.SentCommunities(), (std::vector<std::string>{"s3cret", "own", "public", "own"}));
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
}

// A destination's own community holds whatever the page sets meanwhile:
// its address (SetTrapClient without a community) and the default.
TEST_F(TrapNotifierTest, ADestinationsOwnCommunityOutlastsItsAddressAndTheDefault) {
  // Set while the destination has no address yet; it must be there when the address follows.
  notifier.SetDestinationCommunity(2, "own");
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  notifier.SetDestinationCommunity(3, "third");
  // A refused address clears the destination but not its own community, which the valid address in
  // the next call picks up again.
  ASSERT_EQ(notifier.SetTrapClient(3, "bad", 3000, nullptr), -1);
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  notifier.SetDestinationCommunity(5, "ignored");
  notifier.SetCommunity("default");
  notifier.SendTestTrap("t");
  notifier.SetDestinationCommunity(2, "");  // back to the default
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.4", 4000, nullptr), 0);
  notifier.SendTestTrap("t");
  // The first three entries belong to the first trap. In the second, destination 2 is back at the
  // default and destination 3 still has "third" after its address changed.
  EXPECT_EQ(sender.SentCommunities(),
            (std::vector<std::string>{"default", "own", "third", "default", "default", "third"}));
}

TEST_F(TrapNotifierTest, LoadingOpensEachDestinationsSealedCommunity) {
  MarkingSealer sealer;
  notifier.SetSealer(&sealer);
  // The shared community is stored as plain text and is not put through the sealer, unlike those
  // of the destinations.
  store.SetString("/root/snmp/trap", "community", "old-default");
  store.SetString("/root/snmp/trap/trap1", "ip", "10.0.0.1");
  store.SetString("/root/snmp/trap/trap2", "ip", "10.0.0.2");
  store.SetString("/root/snmp/trap/trap2", "community", "sealed:own");
  store.SetString("/root/snmp/trap/trap3", "ip", "10.0.0.3");
  store.SetString("/root/snmp/trap/trap3", "community", "not sealed");
  notifier.LoadSettings();
  EXPECT_NE(out.str().find("The community of destination 3 cannot be opened: the default "
                           "community is used\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(notifier.SendTestTrap("t"), 3);
  // Destination 1 has none of its own and destination 3 has one that does not open; both fall back
  // to the shared one.
  EXPECT_EQ(sender.SentCommunities(),
            (std::vector<std::string>{"old-default", "own", "old-default"}));
  // A reload without it gives the destination the default again.
  store.SetString("/root/snmp/trap/trap2", "community", "");
  notifier.LoadSettings();
  EXPECT_EQ(notifier.SendTestTrap("t"), 3);
  // Entries 0 to 2 are from the first trap, so entry 4 is destination 2 in the second.
  EXPECT_EQ(sender.Sent().at(4).target.community, "old-default");
  EXPECT_EQ(out.str().find("own"), std::string::npos);
}

TEST_F(TrapNotifierTest, AnInvalidAddressClearsTheDestination) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  EXPECT_EQ(notifier.SetTrapClient(1, "300.1.1.1", 1000, nullptr), -1);
  EXPECT_EQ(out.str(), "Invalid Address: 300.1.1.1 \n");
  notifier.SetLevelFlags(7);
  notifier.SendTrap('W', "first");
  notifier.SendTrap('W', "second");
  // Both traps go to destination 2 only: the refused call removed destination 1 instead of leaving
  // its old address in use.
  EXPECT_EQ(sender.SentPorts(), (std::vector<uint16_t>{2000, 2000}));
}

TEST_F(TrapNotifierTest, BadAddressesAreRefusedAndShownSafely) {
  struct Case {
    std::string address;
    std::string line;
  };
  // Covers wrong numbers, names, printf conversions, overlong texts and a valid address with
  // something after it. Control bytes must appear as \x escapes, so that an address with a line
  // break in it still takes up one console line.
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
    // Emptied for every case, so that each line is compared alone.
    out.str("");
    EXPECT_EQ(notifier.SetTrapClient(1, c.address.c_str(), 162, nullptr), -1);
    EXPECT_EQ(out.str(), c.line);
  }
  out.str("");
  // A null address is treated like an empty one.
  EXPECT_EQ(notifier.SetTrapClient(1, nullptr, 162, nullptr), -1);
  EXPECT_EQ(out.str(), "Invalid Address:  \n");
  EXPECT_EQ(notifier.SendTestTrap("t"), 0);
  EXPECT_TRUE(sender.Sent().empty());
}

TEST_F(TrapNotifierTest, AFailedSendDoesNotStopTheNext) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  // Two different failures in a row: both must leave destination 3 served, and only the session
  // failure prints a line.
  sender.plannedStatus[1000] = TrapSendStatus::kSessionFailed;
  sender.plannedStatus[2000] = TrapSendStatus::kSendFailed;
  notifier.SetLevelFlags(2);
  notifier.SendTrap('W', "event");
  // The recorder notes failed tries too, so all three ports appear.
  EXPECT_EQ(sender.SentPorts(), (std::vector<uint16_t>{1000, 2000, 3000}));
  EXPECT_EQ(out.str(),
            "SNMP++ Session Create Fail, "
            "Failure in sendto (Operation not permitted)\n");
  // Only destination 3 succeeds, so the count is 1.
  EXPECT_EQ(notifier.SendTestTrap("test"), 1);
}

// Each trap is counted for its destination, sent or failed either way; an
// unused destination counts nothing.
TEST_F(TrapNotifierTest, TrapsAreCountedByDestinationAndOutcome) {
  ServiceMetrics metrics(0);
  // Set before the first trap, as the notifier reads the pointer without a lock of its own for it.
  notifier.SetMetrics(&metrics);
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  sender.plannedStatus[1000] = TrapSendStatus::kSendFailed;
  notifier.SetLevelFlags(4);
  notifier.SendTrap('E', "event");
  // Stopped by the level check, so it must not appear in any count.
  notifier.SendTrap('W', "not enabled");
  notifier.SendTestTrap("test");
  EXPECT_EQ(metrics.TrapsSent(1), 0u);
  // One failure from the event and one from the test trap, which ignores the levels.
  EXPECT_EQ(metrics.TrapFailures(1), 2u);
  EXPECT_EQ(metrics.TrapsSent(2) + metrics.TrapFailures(2), 0u);
  EXPECT_EQ(metrics.TrapsSent(3), 2u);
  EXPECT_EQ(metrics.TrapFailures(3), 0u);
}

// An inform destination's pending and unacknowledged informs are counted
// for it; its tries are no traps sent or failed.
TEST_F(TrapNotifierTest, InformsAreCountedPendingAndUnacknowledgedByDestination) {
  SteppedClock clock;
  ServiceMetrics metrics(0);
  InformQueue::Timing timing;
  // One repeat after the first try, so the inform is soon given up.
  timing.retries = 1;
  // Declared after the clock and the metrics, which its queue's thread uses, so it is destroyed
  // before them.
  TrapNotifier timed(store, sender, out, clock, timing);
  timed.SetMetrics(&metrics);
  sender.plannedStatus[2000] = TrapSendStatus::kNoAnswer;
  ASSERT_EQ(timed.SetTrapClient(2, "10.0.0.2", 2000, nullptr), 0);
  ASSERT_EQ(timed.SetTrapKind(2, "v2c-inform"), 0);
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);  // the first try waits here
  sender.onSend = [&](const TrapTarget&) { std::lock_guard<std::mutex> wait(gate); };
  EXPECT_EQ(timed.SendTestTrap("t"), 1);
  // Exactly one, because the first try is held at the gate and cannot be finished yet.
  EXPECT_EQ(metrics.InformsPending(2), 1u);
  closed.unlock();
  const auto until = std::chrono::steady_clock::now() + 30s;
  // Giving up happens on the queue's thread, so the test has to wait for it.
  while (metrics.InformsUnacknowledged(2) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(metrics.InformsUnacknowledged(2), 1u);
  EXPECT_EQ(metrics.InformsPending(2), 0u);
  // The inform was tried and not answered, yet it counts neither as a trap sent nor as a failed
  // one.
  EXPECT_EQ(metrics.TrapsSent(2) + metrics.TrapFailures(2), 0u);
  EXPECT_EQ(metrics.InformsPending(1) + metrics.InformsUnacknowledged(1), 0u);
}

TEST_F(TrapNotifierTest, TheCommunityIsTheCallersOrTheConfiguredOne) {
  ASSERT_TRUE(store.SetString("/root/snmp/trap", "community", "s3cret"));
  // Loads the shared community first; the empty destinations it leaves are then set by hand.
  notifier.LoadSettings();
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(2, "10.0.0.2", 2000, "other"), 0);
  EXPECT_EQ(notifier.SendTestTrap("t"), 2);
  std::vector<SentTrap> sent = sender.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target.community, "s3cret");
  EXPECT_EQ(sent[1].target.community, "other");
  // The community works like a password in SNMPv2c, so it must not show up on the console.
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
}

TEST_F(TrapNotifierTest, LoadingWithoutSettingsShowsThreeEmptyDestinations) {
  notifier.LoadSettings();
  // With nothing stored, each destination prints its address as empty and its port as 0, followed
  // by the line for an address that cannot be used.
  const std::string once = "Set trap client  0\r\nInvalid Address:  \n";
  EXPECT_EQ(out.str(), once + once + once);
  notifier.SendTrap('E', "event");
  EXPECT_EQ(notifier.SendTestTrap("t"), 0);
  EXPECT_TRUE(sender.Sent().empty());
}

TEST_F(TrapNotifierTest, LoadingAppliesTheStoredSettings) {
  // 5 is 1 + 4: information and error are enabled, warning is not, so the 'W' trap below is
  // missing.
  ASSERT_TRUE(store.SetByte("/root/snmp/trap", "levelflag", 5));
  ASSERT_TRUE(store.SetInt("/root/snmp/trap", "enterprise", 0x7a69));
  ASSERT_TRUE(store.SetString("/root/snmp/trap/trap1", "ip", "127.0.0.1"));
  // 0x2000 is 8192, the number shown in the console line and used as the port.
  ASSERT_TRUE(store.SetShort("/root/snmp/trap/trap1", "port", 0x2000));
  ASSERT_TRUE(store.SetString("/root/snmp/trap/trap2", "ip", "300.1.1.1"));
  ASSERT_TRUE(store.SetShort("/root/snmp/trap/trap2", "port", 162));
  // Has no port stored: the console shows 0 and the trap goes to 162.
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
  // One event to two destinations, since the address of destination 2 is refused.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, Target({{127, 0, 0, 1}}, 8192));
  EXPECT_EQ(sent[1].target, Target({{10, 1, 2, 3}}, 162));
  EXPECT_EQ(sent[0].content.trapOid, TrapOid(0x7a69));
  EXPECT_EQ(sent[0].content.text, "error");
}

TEST_F(TrapNotifierTest, StoredControlBytesCannotStartALineOfTheirOwn) {
  // Both the line that shows the stored address and the one that refuses it have to escape the
  // line break.
  ASSERT_TRUE(store.SetString("/root/snmp/trap/trap1", "ip", "1.2.3.4\r\nX"));
  ASSERT_TRUE(store.SetShort("/root/snmp/trap/trap1", "port", 162));
  notifier.LoadSettings();
  const std::string empty = "Set trap client  0\r\nInvalid Address:  \n";
  EXPECT_EQ(out.str(),
            "Set trap client 1.2.3.4\\x0D\\x0AX 162\r\n"
            "Invalid Address: 1.2.3.4\\x0D\\x0AX \n" + empty + empty);
}

TEST_F(TrapNotifierTest, AnEmptyStoredCommunityMeansPublic) {
  // The value exists but is empty, which must count the same as a missing one.
  ASSERT_TRUE(store.SetString("/root/snmp/trap", "community", ""));
  notifier.LoadSettings();
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  EXPECT_EQ(notifier.SendTestTrap("t"), 1);
  EXPECT_EQ(sender.Sent().at(0).target.community, "public");
}

// Starts a setter for destination 3 while the trap to destination 1 is being sent. The setter has
// to wait for m_lock, so the same event still reaches the old port 3000, and only the next one
// uses 4000.
TEST_F(TrapNotifierTest, ASetterWaitsUntilTheEventIsSent) {
  ASSERT_EQ(notifier.SetTrapClient(1, "10.0.0.1", 1000, nullptr), 0);
  ASSERT_EQ(notifier.SetTrapClient(3, "10.0.0.3", 3000, nullptr), 0);
  std::thread setter;
  sender.onSend = [&](const TrapTarget& target) {
    // Acts on destination 1 only, and not again while a setter thread exists: assigning over a
    // joinable thread would end the program.
    if (target.port != 1000 || setter.joinable()) return;
    setter = std::thread(
        [&] { notifier.SetTrapClient(3, "10.0.0.4", 4000, nullptr); });
    // Without the lock the setter would be done well within this pause.
    std::this_thread::sleep_for(50ms);
  };
  EXPECT_EQ(notifier.SendTestTrap("first"), 2);
  // Makes sure that the change has been applied before the second event.
  setter.join();
  // After the join the thread is no longer joinable, so the hook would start another setter during
  // the second event.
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
        // One round in seven sets an unusable address, so destinations also vanish and come back.
        // As 7 is odd, this hits both choices in turn: rounds 3, 10, 17.
        if (round % 7 == 3) {
          notifier.SetTrapClient(index, "bad", 1, nullptr);
        } else {
          notifier.SetTrapClient(index, address.c_str(), choice.port,
                                 choice.community.c_str());
        }
        // Both values include bit 4, so error events stay enabled while the flags keep changing.
        notifier.SetLevelFlags(static_cast<uint8_t>(round % 2 ? 7 : 4));
        // Counted after a complete first round, so that sending starts only when each destination
        // has been set once.
        if (round == 0) ++started;
      }
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  // The setters may all sit descheduled at a moment that sends nothing (an
  // unusable address, or levels without errors): send until traps went out
  // while they run, not a fixed count of attempts.
  for (int event = 0; event < 2000 || sender.SentCount() < 200; ++event) {
    // Runs for at least 2000 events and until at least 200 traps have been recorded, whichever
    // takes longer.
    notifier.SendTrap('E', "event");
  }
  stop = true;
  for (std::thread& setter : setters) setter.join();

  std::vector<SentTrap> sent = sender.Sent();
  EXPECT_FALSE(sent.empty());
  for (const SentTrap& trap : sent) {
    // The ports are chosen so that the thousands give the destination: 2001 / 1000 is 2. Port 1 of
    // the refused calls would give 0 and fail the check.
    int index = trap.target.port / 1000;
    ASSERT_GE(index, 1);
    ASSERT_LE(index, 3);
    // Compares the whole target, so an address from one call with the port or community of another
    // matches neither choice.
    EXPECT_TRUE(trap.target == choices[index - 1][0] ||
                trap.target == choices[index - 1][1]);
  }
}

}  // namespace
}  // namespace qv
