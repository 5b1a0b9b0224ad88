#include "console/snmp_page.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <vector>

#include "console/config_store.h"
#include "testing/faulty_file_system.h"
#include "testing/memory_file_system.h"
#include "testing/page_test_support.h"

namespace qv {
namespace {

// The root element is left open here, so a test that compares a whole page appends the body and
// the closing tag.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"snmp.xsl\" ?>\n"
    "<qvr_lbn_page title=\"SNMP Management\">\n";

// Four numbers 0 to 255 of digits only, as the notifier wants them.
bool IsStrictAddress(const std::string& text) {
  // Counts finished numbers. A dot is demanded after the first three but not after the fourth.
  int numbers = 0;
  size_t at = 0;
  while (numbers < 4) {
    size_t digits = at;
    int value = 0;
    // Taking three digits at most keeps value at 999 or below. In "1234.1.1.1" the fourth digit
    // then stands where a dot is expected, and the address fails.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 3) {
      value = value * 10 + (text[at++] - '0');
    }
    if (at == digits || value > 255) return false;
    ++numbers;
    // The comparison also steps past the dot, so the next number starts right behind it.
    if (numbers < 4 && (at >= text.size() || text[at++] != '.')) return false;
  }
  return at == text.size();
}

// Records what the page hands to the running notifier.
struct RecordingTraps : TrapControl {
  struct Client {
    int index;
    std::string address;
    uint16_t port;
    // Lets a test compare the whole list of calls at once, so an extra, missing or reordered call
    // fails it.
    bool operator==(const Client&) const = default;
  };
  std::vector<Client> clients;
  // Empty until the page hands levels over, which tells "never called" apart from a call with 0.
  std::optional<uint8_t> levels;
  std::vector<std::string> testTexts;
  std::vector<std::pair<int, std::string>> kinds;
  std::vector<std::string> communities;
  // The number of destinations a test trap claims to have reached; the page prints it in its
  // message.
  int testTrapResult = 2;

  // Records the call before judging it, so a refused address still appears in clients. An empty
  // address also gives -1, but the page reports no error for it because it means removal.
  int SetTrapClient(int index, const char* address, uint16_t port,
                    const char* community) override {
    // The page hands communities over through SetCommunity and SetDestinationCommunity, so this
    // argument has to stay null.
    EXPECT_EQ(community, nullptr);
    clients.push_back({index, address, port});
    // An index outside 1 to 3 is accepted without complaint but has already been recorded, so a
    // test comparing clients still notices it.
    if (index < 1 || index > 3) return 0;
    return IsStrictAddress(address) ? 0 : -1;
  }
  void SetLevelFlags(uint8_t flags) override { levels = flags; }
  int SetTrapKind(int index, const std::string& kind) override {
    kinds.emplace_back(index, kind);
    return 0;
  }
  void SetCommunity(const std::string& text) override { communities.push_back(text); }
  void SetDestinationCommunity(int index, const std::string& text) override {
    destinationCommunities.emplace_back(index, text);
  }
  std::vector<std::pair<int, std::string>> destinationCommunities;
  struct Usm {
    int index;
    std::string user, auth, authPass, privPass;
    bool operator==(const Usm&) const = default;
  };
  int SetUsm(int index, const std::string& user, const std::string& auth,
             const std::string& authPass, const std::string& privPass) override {
    // The pass phrases arrive here opened, not in the sealed form that the store holds.
    usms.push_back({index, user, auth, authPass, privPass});
    return 0;
  }
  std::vector<Usm> usms;
  int SendTestTrap(const std::string& text) override {
    testTexts.push_back(text);
    return testTrapResult;
  }
};

// Gives each test a fresh store, recorder and page. The page keeps references to the other two, so
// they are declared before it and outlive it. No sealer is set, so a test of SNMPv3 or of a
// destination's own community has to supply one.
class SnmpPageTest : public ::testing::Test {
 protected:
  ScratchStore settings;
  RecordingTraps traps;
  SnmpPage page{settings.store, traps, [] { return std::string("srv01"); }};

  // Destination K at 10.0.0.K, port 100 + K; levels 7.
  void StoreEarlierSettings() {
    // Kind, user and communities are left unset, so the page shows their defaults. The ports 101
    // to 103 differ from the default 162, which makes a kept value distinguishable from a default
    // written back.
    for (int index = 1; index <= 3; ++index) {
      const std::string path = "/root/snmp/trap/trap" + std::to_string(index);
      settings.store.SetString(path.c_str(), "ip", ("10.0.0." + std::to_string(index)).c_str());
      settings.store.SetShort(path.c_str(), "port", static_cast<uint16_t>(100 + index));
    }
    settings.store.SetByte("/root/snmp/trap", "levelflag", 7);
  }

  std::string Address(int index) {
    char text[64] = {};
    const std::string path = "/root/snmp/trap/trap" + std::to_string(index);
    // "(none)" marks an address that cannot be read, such as one never stored, whereas a removed
    // destination has a stored empty text.
    if (!settings.store.GetString(path.c_str(), "ip", text, sizeof(text))) return "(none)";
    return text;
  }
  int Port(int index) {
    uint16_t port = 0;
    const std::string path = "/root/snmp/trap/trap" + std::to_string(index);
    // Returns -1 for a missing port, because 0 is a real stored value: removing a destination
    // stores it.
    if (!settings.store.GetShort(path.c_str(), "port", &port)) return -1;
    return port;
  }
  int Levels() {
    uint8_t levels = 0;
    if (!settings.store.GetByte("/root/snmp/trap", "levelflag", &levels)) return -1;
    return levels;
  }
  // Sends one request through the page's public entry and returns the printed XML. The parameters
  // are taken by value so that they can be moved into the request.
  std::string Build(std::map<std::string, std::string> params) {
    HttpRequest request;
    // The method matters for func=TestTrap, which sends a trap on POST alone.
    request.m_method = kMethodPost;  // as the page's forms send it
    request.m_params = std::move(params);
    std::unique_ptr<PageDocument> document = page.BuildSnmpPage(request);
    EXPECT_STREQ(document->Value(), "snmp.xml");
    return document->PrintedText();
  }
};

// What the page prints for a destination with no SNMPv3 settings: SHA-256 is shown when no
// protocol is stored, and "none" when a pass phrase is absent.
constexpr char kNoUsm[] =
    "            <usm user=\"\" auth=\"SHA-256\" authpass=\"none\" privpass=\"none\" />\n";

// The exact XML of one destination without SNMPv3 settings, indentation included. Because the usm
// line is fixed, finding this text in a page also proves that no user or pass phrase was stored
// for that destination.
std::string ClientXml(int id, const std::string& ip, int port,
                      const std::string& kind = "v2c-trap", bool ownCommunity = false) {
  return "        <client id=\"" + std::to_string(id) + "\">\n            <ip>" + ip + "</ip>\n" +
         "            <port>" + std::to_string(port) + "</port>\n            <kind>" + kind +
         "</kind>\n" + kNoUsm + "            <community stored=\"" +
         (ownCommunity ? "yes" : "no") + "\" />\n        </client>\n";
}

// The default community's element sits directly under snmp with eight spaces of indentation; a
// destination's own one, in ClientXml, has twelve.
constexpr char kNoCommunity[] = "        <community stored=\"no\" />\n";

TEST_F(SnmpPageTest, FirstShowingOnAFreshFileWritesTheDefaults) {
  // Without a func the page only shows, yet showing writes back each missing address, port and
  // level byte.
  const std::string text = Build({});
  EXPECT_EQ(text, std::string(kHead) + "    <snmp>\n" + ClientXml(1, "", 162) +
                      ClientXml(2, "", 162) + ClientXml(3, "", 162) + kNoCommunity +
                      "    </snmp>\n</qvr_lbn_page>\n");
  const std::string file = settings.FileText();
  for (int index = 1; index <= 3; ++index) {
    // Empty rather than "(none)" proves that the default address was written to the store and not
    // merely displayed.
    EXPECT_EQ(Address(index), "");
    EXPECT_EQ(Port(index), 162);
  }
  // The settings file holds the port in hexadecimal: 162 is a2.
  EXPECT_NE(file.find("<port>a2</port>"), std::string::npos) << file;
  EXPECT_EQ(Levels(), 0);
  // Writing defaults back is not a change of settings, so the notifier hears nothing.
  EXPECT_TRUE(traps.clients.empty());
  EXPECT_FALSE(traps.levels.has_value());
}

TEST_F(SnmpPageTest, ShowsStoredDestinationsAndLevelElements) {
  StoreEarlierSettings();
  // 5 is 1 + 4, so the information and error elements appear and the warning element does not.
  settings.store.SetByte("/root/snmp/trap", "levelflag", 5);
  // "SETSNMP" shows that the func name is case-sensitive. The port and address sent along would be
  // valid for a change, so acting on them by mistake would alter the printed page.
  for (const char* func : {"ShowSnmp", "Other", "SETSNMP"}) {
    SCOPED_TRACE(func);
    EXPECT_EQ(Build({{"func", func}, {"trap_port_1", "9"}, {"trap_client_1", "1.1.1.1"}}),
              std::string(kHead) + "    <snmp>\n" + ClientXml(1, "10.0.0.1", 101) +
                  ClientXml(2, "10.0.0.2", 102) + ClientXml(3, "10.0.0.3", 103) + kNoCommunity +
                  "        <information> Information</information>\n"
                  "        <error> Error</error>\n    </snmp>\n</qvr_lbn_page>\n");
  }
  EXPECT_TRUE(traps.clients.empty());
}

TEST_F(SnmpPageTest, AnAddressTooLongForTheBufferIsShownEmpty) {
  // These 32 characters do not fit the buffer the page reads an address into. The read fails, and
  // the page treats the address like a missing one and overwrites it with an empty text.
  settings.store.SetString("/root/snmp/trap/trap2", "ip", std::string(32, '1').c_str());
  EXPECT_NE(Build({}).find(ClientXml(2, "", 162)), std::string::npos);
}

// func=SetSnmp: what is stored, handed over and shown, from the earlier
// settings of StoreEarlierSettings.
struct SetCase {
  const char* name;
  // Given without func, which the loop adds to each case.
  std::map<std::string, std::string> params;
  std::vector<std::pair<std::string, int>> destinations;  // stored 1, 2, 3
  // Expected both in the store and in the notifier, since a change writes the two together.
  int levels;
  // In the order of the calls, which follows the names of the port parameters.
  std::vector<RecordingTraps::Client> handedOver;
  const char* message;  // nullptr: none
};

TEST_F(SnmpPageTest, SetSnmpCases) {
  const std::pair<std::string, int> kept1{"10.0.0.1", 101}, kept2{"10.0.0.2", 102},
      kept3{"10.0.0.3", 103};
  // Some cases rest on order. A port is checked before its address is looked up, so 70000 stops
  // the loop even without a trap_client_1, while the levels are still applied. "trap_port" sorts
  // before "trap_port_", so the walk starts behind it. "trap_client_10" sorts before
  // "trap_client_1x" and therefore supplies the address of destination 1. The explicit length 12
  // keeps the NUL and the text behind it in the string.
  const std::vector<SetCase> cases = {
      {"one destination and the error level",
       {{"trap_port_1", "162"}, {"trap_client_1", "192.168.0.10"}, {"check_error", ""}},
       {{"192.168.0.10", 162}, kept2, kept3}, 4, {{1, "192.168.0.10", 162}}, nullptr},
      {"no check parameters clear the levels", {}, {kept1, kept2, kept3}, 0, {}, nullptr},
      {"only presence of a check parameter counts",
       {{"check_info", "off"}, {"check_warn", ""}}, {kept1, kept2, kept3}, 3, {}, nullptr},
      {"an empty port and address remove the destination",
       {{"trap_port_2", ""}, {"trap_client_2", ""}},
       {kept1, {"", 0}, kept3}, 0, {{2, "", 0}}, nullptr},
      {"an empty address removes the destination whatever the port",
       {{"trap_port_2", "999"}, {"trap_client_2", ""}},
       {kept1, {"", 0}, kept3}, 0, {{2, "", 0}}, nullptr},
      {"an empty port with an address stores port 0",
       {{"trap_port_3", ""}, {"trap_client_3", "10.9.9.9"}},
       {kept1, kept2, {"10.9.9.9", 0}}, 0, {{3, "10.9.9.9", 0}}, nullptr},
      {"a port out of range stops at that destination",
       {{"trap_port_1", "70000"}, {"trap_port_3", "200"}, {"trap_client_3", "10.0.0.33"},
        {"check_info", ""}},
       {kept1, kept2, kept3}, 1, {}, "Port number should be in the range 1 to 65535."},
      {"destinations before the bad port stay stored",
       {{"trap_port_1", "200"}, {"trap_client_1", "10.1.1.1"}, {"trap_port_2", "0"},
        {"trap_client_2", "10.2.2.2"}, {"trap_port_3", "300"}, {"trap_client_3", "10.3.3.3"}},
       {{"10.1.1.1", 200}, kept2, kept3}, 0, {{1, "10.1.1.1", 200}},
       "Port number should be in the range 1 to 65535."},
      {"port -1", {{"trap_port_1", "-1"}, {"trap_client_1", "10.1.1.1"}},
       {kept1, kept2, kept3}, 0, {}, "Port number should be in the range 1 to 65535."},
      {"port 1e3 reads as 1", {{"trap_port_1", "1e3"}, {"trap_client_1", "10.1.1.1"}},
       {{"10.1.1.1", 1}, kept2, kept3}, 0, {{1, "10.1.1.1", 1}}, nullptr},
      {"an address without a port parameter changes nothing",
       {{"trap_client_2", "10.0.0.1"}}, {kept1, kept2, kept3}, 0, {}, nullptr},
      {"an address that does not scan skips only its destination",
       {{"trap_port_1", "162"}, {"trap_client_1", "a.b.c.d"}, {"trap_port_2", "163"},
        {"trap_client_2", "10.2.2.2"}},
       {kept1, {"10.2.2.2", 163}, kept3}, 0, {{2, "10.2.2.2", 163}}, "Invalid IP address."},
      {"1.2.3 does not scan", {{"trap_port_1", "162"}, {"trap_client_1", "1.2.3"}},
       {kept1, kept2, kept3}, 0, {}, "Invalid IP address."},
      {"%n does not scan", {{"trap_port_1", "162"}, {"trap_client_1", "%n%n%n%n"}},
       {kept1, kept2, kept3}, 0, {}, "Invalid IP address."},
      {"300.1.1.1 is stored but the notifier refuses it",
       {{"trap_port_1", "162"}, {"trap_client_1", "300.1.1.1"}},
       {{"300.1.1.1", 162}, kept2, kept3}, 0, {{1, "300.1.1.1", 162}}, "Invalid IP address."},
      {"text after the fourth number is stored but refused",
       {{"trap_port_1", "162"}, {"trap_client_1", "1.2.3.4junk"}},
       {{"1.2.3.4junk", 162}, kept2, kept3}, 0, {{1, "1.2.3.4junk", 162}},
       "Invalid IP address."},
      {"a control byte refuses the address: the settings file could not hold it",
       {{"trap_port_1", "162"}, {"trap_client_1", "1.2.3.4\x01"}, {"trap_port_2", "7"},
        {"trap_client_2", std::string("1.2.3.4\0junk", 12)}, {"trap_port_3", "8"},
        {"trap_client_3", "1.2.3.4\r\n"}},
       {kept1, kept2, kept3}, 0, {}, "Invalid IP address."},
      {"a later error replaces an earlier one",
       {{"trap_port_1", "162"}, {"trap_client_1", "x"}, {"trap_port_2", "70000"}},
       {kept1, kept2, kept3}, 0, {}, "Port number should be in the range 1 to 65535."},
      {"a name without a suffix is skipped",
       {{"trap_port", "70000"}, {"trap_port_1", "5"}, {"trap_client_1", "10.5.5.5"}},
       {{"10.5.5.5", 5}, kept2, kept3}, 0, {{1, "10.5.5.5", 5}}, nullptr},
      {"the address is the first name beginning with trap_client_<K>",
       {{"trap_port_1", "5"}, {"trap_client_10", "10.10.10.10"}, {"trap_client_1x", "1.1.1.1"}},
       {{"10.10.10.10", 5}, kept2, kept3}, 0, {{1, "10.10.10.10", 5}}, nullptr},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases, so each one starts by overwriting what the previous case
    // left.
    StoreEarlierSettings();
    // Assigning to the member clears the records while the page's reference to it stays valid.
    traps = RecordingTraps{};
    auto params = c.params;
    params["func"] = "SetSnmp";
    const std::string text = Build(params);
    for (int index = 1; index <= 3; ++index) {
      SCOPED_TRACE(index);
      // Destinations count from 1, the expected pairs from 0.
      const auto& [ip, port] = c.destinations[static_cast<size_t>(index - 1)];
      EXPECT_EQ(Address(index), ip);
      EXPECT_EQ(Port(index), port);
      // The page is printed from the store after the change, so it has to show what was kept and
      // not what the request asked for.
      EXPECT_NE(text.find(ClientXml(index, ip, port)), std::string::npos) << text;
    }
    EXPECT_EQ(Levels(), c.levels);
    // An empty optional would fail here: levels are handed over by each SetSnmp, even when they
    // are 0 or a port was rejected.
    EXPECT_EQ(traps.levels, std::optional<uint8_t>(static_cast<uint8_t>(c.levels)));
    EXPECT_EQ(traps.clients, c.handedOver);
    if (c.message == nullptr) {
      EXPECT_EQ(text.find("<messages>"), std::string::npos) << text;
    } else {
      // The match runs to the end of the document, so the expected error is the only message: a
      // later error replaces an earlier one instead of joining it.
      EXPECT_NE(text.find(std::string("    <messages>\n        <message type=\"error\">") +
                          c.message + "</message>\n    </messages>\n</qvr_lbn_page>\n"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(SnmpPageTest, DestinationNumbersOutsideOneToThreeAreIgnored) {
  // Every number a request names would otherwise grow the settings file by
  // one element; 0 would be stored as "trap0", which is no destination.
  std::map<std::string, std::string> params{{"func", "SetSnmp"},
                                            {"trap_port_2", "202"},
                                            {"trap_client_2", "10.0.0.2"}};
  // The port's suffix is written in hexadecimal and the address's in decimal, because the page
  // builds the address name from the parsed number: 10 gives trap_port_a with trap_client_10. Each
  // pair is thus complete, and only the limit of 1 to 3 keeps it out.
  for (int index : {0, 4, 10, 255, 400}) {
    std::ostringstream hex;
    hex << std::hex << index;
    params["trap_port_" + hex.str()] = "900";
    params["trap_client_" + std::to_string(index)] = "10.0.9.9";
  }
  params["trap_port_5"] = "70000";  // ignored too: no message, no stop
  const std::string text = Build(params);
  // trap_client_255 also begins with trap_client_2 but sorts after it, so destination 2 gets its
  // own address.
  EXPECT_EQ(traps.clients, (std::vector<RecordingTraps::Client>{{2, "10.0.0.2", 202}}));
  EXPECT_EQ(text.find("<messages>"), std::string::npos) << text;
  // 16 and 1024 are the texts 10 and 400 read as hexadecimal, so a suffix taken in the wrong base
  // would be noticed too.
  for (int index : {0, 4, 5, 10, 16, 255, 1024}) EXPECT_EQ(Address(index), "(none)") << index;
  EXPECT_EQ(Port(2), 202);
}

TEST_F(SnmpPageTest, TestTrapGoesToTheNotifierAndTellsHowManyDestinations) {
  StoreEarlierSettings();
  HttpRequest get;
  // The method is left at its default, which the page must not take for a POST.
  get.m_params = {{"func", "TestTrap"}};
  page.BuildSnmpPage(get);
  EXPECT_TRUE(traps.testTexts.empty()) << "a GET only shows the page";
  // The port is out of range on purpose: if the test request were handled as a change, the page
  // would report a port error.
  const std::string text = Build({{"func", "TestTrap"}, {"trap_port_1", "70000"}});
  EXPECT_EQ(traps.testTexts, std::vector<std::string>{"Test trap from qvrlbnsvr on srv01"});
  EXPECT_NE(text.find("    <messages>\n        <message type=\"info\">Test trap sent to 2 "
                      "destination(s).</message>\n"),
            std::string::npos)
      << text;
  // Nothing of the request is stored by a test.
  EXPECT_EQ(Port(1), 101);
  // A SetSnmp without check parameters would have set the levels to 0, so 7 shows that ApplyLevels
  // did not run.
  EXPECT_EQ(Levels(), 7);
}

TEST_F(SnmpPageTest, TheKindIsStoredAndHandedOverWithItsDestination) {
  StoreEarlierSettings();
  // The page walks the port parameters, so trap_kind_2 is never read without a trap_port_2.
  std::string text = Build({{"func", "SetSnmp"}, {"trap_port_1", "162"},
                            {"trap_client_1", "10.0.0.1"}, {"trap_kind_1", "v2c-inform"},
                            {"trap_kind_2", "v2c-inform"}});
  EXPECT_NE(text.find(ClientXml(1, "10.0.0.1", 162, "v2c-inform")), std::string::npos) << text;
  EXPECT_NE(text.find(ClientXml(2, "10.0.0.2", 102)), std::string::npos)
      << "a kind without its destination changes nothing";
  EXPECT_EQ(traps.kinds, (std::vector<std::pair<int, std::string>>{{1, "v2c-inform"}}));
  // Cleared so that the check below sees the second request alone.
  traps = RecordingTraps{};
  text = Build({{"func", "SetSnmp"}, {"trap_port_1", "162"}, {"trap_client_1", "10.0.0.1"},
                {"trap_kind_1", "v9-carrier-pigeon"}});
  EXPECT_NE(text.find(">Unknown trap kind.<"), std::string::npos) << text;
  // The inform kind of the first request survives: an unknown kind is refused before anything of
  // the kind is stored or handed over.
  EXPECT_NE(text.find(ClientXml(1, "10.0.0.1", 162, "v2c-inform")), std::string::npos) << text;
  EXPECT_TRUE(traps.kinds.empty());
}

TEST_F(SnmpPageTest, TheCommunityIsStoredButNeverShownAndAnEmptyFieldKeepsIt) {
  StoreEarlierSettings();
  std::string text = Build({{"func", "SetSnmp"}, {"trap_community", "s3cr3t-community"}});
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_NE(text.find("<community stored=\"yes\" />"), std::string::npos) << text;
  EXPECT_EQ(traps.communities, std::vector<std::string>{"s3cr3t-community"});
  // The page never shows the community, so its form sends the field back empty when the user
  // changes something else; taking that as a new value would erase the stored one.
  text = Build({{"func", "SetSnmp"}, {"trap_community", ""}});
  EXPECT_EQ(traps.communities.size(), 1u) << "an empty field keeps the stored one";
  char stored[256] = {};
  ASSERT_TRUE(settings.store.GetString("/root/snmp/trap", "community", stored, sizeof stored));
  EXPECT_STREQ(stored, "s3cr3t-community");
  // A line break is a control byte, and 256 characters are one more than the longest accepted
  // community.
  for (const std::string& bad : {std::string("a\r\nb"), std::string(256, 'c')}) {
    text = Build({{"func", "SetSnmp"}, {"trap_community", bad}});
    EXPECT_NE(text.find("The community must be"), std::string::npos);
  }
  // Still the one call from the first request, so refused values did not reach the notifier.
  EXPECT_EQ(traps.communities.size(), 1u);
  EXPECT_EQ(Build({}).find("s3cr3t"), std::string::npos);
}

// Seals by turning every byte around (bit-inverted, hex): a stored text never
// holds the pass phrase.
struct FlippingSealer : SecretSealer {
  // Writes two hex digits per byte: 'a' is 0x61, inverted 0x9e, and becomes "9e". The cast is
  // needed because ~ works on an int and would otherwise set the higher bits as well. It gives a
  // value for any input, so refusals for a failed seal are tested by leaving the sealer out.
  std::optional<std::string> Seal(std::string_view secret) override {
    std::string sealed;
    for (unsigned char byte : secret) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(~byte));
      sealed += hex;
    }
    return sealed;
  }
  // Reverses Seal: "9e" is read as 0x9e, and the low byte of its inverse is 0x61, 'a' again. An
  // empty text opens to an empty one, so a pass phrase that was never stored fails the page's
  // length check.
  std::string Open(std::string_view stored) override {
    std::string secret;
    for (size_t i = 0; i + 1 < stored.size(); i += 2) {
      secret += static_cast<char>(~std::stoi(std::string(stored.substr(i, 2)), nullptr, 16));
    }
    return secret;
  }
};

TEST_F(SnmpPageTest, AnSnmpV3DestinationIsStoredSealedAndItsPassPhrasesNeverShown) {
  FlippingSealer sealer;
  // The page keeps this pointer and does not own the sealer, which has to live as long as requests
  // are built.
  page.SetSealer(&sealer);
  StoreEarlierSettings();
  using Params = std::map<std::string, std::string>;
  const Params destination = {{"func", "SetSnmp"}, {"trap_port_1", "162"},
                              {"trap_client_1", "10.0.0.1"}, {"trap_kind_1", "v3-inform"}};
  // Lays a case's parameters over the complete v3-inform destination, so each case names only what
  // differs.
  auto with = [&](Params more) {
    Params all = destination;
    for (auto& [name, value] : more) all[name] = value;
    return Build(all);
  };
  struct Refused {
    const char* name;
    Params params;
    const char* message;
  };
  // The protocols are checked first and the user and pass phrases after them. In the "no user"
  // case the missing trap_auth_1 counts as SHA-256 and passes, so the refusal comes from the empty
  // user. "short" has 5 characters where 8 are needed. The last case has no stored phrase to fall
  // back on.
  const Refused refused[] = {
      {"MD5 is refused", {{"trap_user_1", "nms"}, {"trap_auth_1", "MD5"},
                          {"trap_authpass_1", "auth-phrase"}, {"trap_privpass_1", "priv-phrase"}},
       kWeakSecurityMessage},
      {"DES is refused", {{"trap_user_1", "nms"}, {"trap_priv_1", "DES"},
                          {"trap_authpass_1", "auth-phrase"}, {"trap_privpass_1", "priv-phrase"}},
       kWeakSecurityMessage},
      {"no user", {{"trap_authpass_1", "auth-phrase"}, {"trap_privpass_1", "priv-phrase"}},
       kIncompleteUsmMessage},
      {"a short pass phrase", {{"trap_user_1", "nms"}, {"trap_authpass_1", "short"},
                               {"trap_privpass_1", "priv-phrase"}},
       kIncompleteUsmMessage},
      {"no privacy pass phrase", {{"trap_user_1", "nms"}, {"trap_authpass_1", "auth-phrase"}},
       kIncompleteUsmMessage},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string text = with(r.params);
    EXPECT_NE(text.find(std::string(">") + r.message + "<"), std::string::npos) << text;
    // Port 162 shows that address and port were stored before the kind was looked at. The kind
    // stays v2c-trap and the usm line stays empty, so nothing of the refused SNMPv3 settings was
    // kept.
    EXPECT_NE(text.find(ClientXml(1, "10.0.0.1", 162)), std::string::npos) << "kind kept";
  }
  EXPECT_TRUE(traps.usms.empty());
  EXPECT_TRUE(traps.kinds.empty());

  std::string text = with({{"trap_user_1", "nms"}, {"trap_auth_1", "SHA-512"},
                           {"trap_priv_1", "AES-128"}, {"trap_authpass_1", "auth-phrase"},
                           {"trap_privpass_1", "priv-phrase"}});
  // "<message" also matches "<messages>", so this rules out messages of any kind.
  EXPECT_EQ(text.find("<message"), std::string::npos) << text;
  // Spelled out here because ClientXml has the empty usm line built in.
  EXPECT_NE(text.find("<kind>v3-inform</kind>\n            <usm user=\"nms\" auth=\"SHA-512\" "
                      "authpass=\"stored\" privpass=\"stored\" />"),
            std::string::npos)
      << text;
  EXPECT_EQ(traps.usms, (std::vector<RecordingTraps::Usm>{
                            {1, "nms", "SHA-512", "auth-phrase", "priv-phrase"}}));
  EXPECT_EQ(traps.kinds, (std::vector<std::pair<int, std::string>>{{1, "v3-inform"}}));
  char stored[256] = {};
  ASSERT_TRUE(settings.store.GetString("/root/snmp/trap/trap1", "authpass", stored, sizeof stored));
  // Opening the stored text gives the phrase back, which proves that the sealed form was stored
  // and not the phrase itself.
  EXPECT_EQ(sealer.Open(stored), "auth-phrase");
  // Empty pass phrase fields keep the stored ones.
  traps = RecordingTraps{};
  // No trap_auth_1 is sent, so the protocol becomes SHA-256 again although SHA-512 was stored:
  // falling back to the stored value applies to the pass phrases alone. The phrases are opened
  // from the store and handed over with the new user.
  text = with({{"trap_user_1", "nms2"}, {"trap_authpass_1", ""}, {"trap_privpass_1", ""}});
  EXPECT_EQ(traps.usms, (std::vector<RecordingTraps::Usm>{
                            {1, "nms2", "SHA-256", "auth-phrase", "priv-phrase"}}));
  for (const std::string& shown : {text, Build({})}) {
    // Both test phrases contain "phrase" while the attribute names authpass and privpass do not,
    // so one search covers both secrets.
    EXPECT_EQ(shown.find("phrase"), std::string::npos) << shown;
  }
}

// A destination's own community is a secret like the pass phrases: stored
// sealed, never shown, an empty field keeps it; the default community
// stays as it is stored.
TEST_F(SnmpPageTest, ADestinationsOwnCommunityIsStoredSealedAndNeverShown) {
  FlippingSealer sealer;
  page.SetSealer(&sealer);
  StoreEarlierSettings();
  // Written straight to the store, to prove later that a destination's community leaves the
  // default one untouched.
  settings.store.SetString("/root/snmp/trap", "community", "old-default");
  // Repeats the destination's port and address each time, because its community is read only while
  // the page applies that destination.
  auto set = [&](const std::string& community) {
    return Build({{"func", "SetSnmp"}, {"trap_port_2", "102"}, {"trap_client_2", "10.0.0.2"},
                  {"trap_community_2", community}});
  };
  std::string text = set("own-secret");
  EXPECT_EQ(text.find("<message"), std::string::npos) << text;
  EXPECT_NE(text.find(ClientXml(2, "10.0.0.2", 102, "v2c-trap", true)), std::string::npos)
      << text;
  // Destination 1 still shows "no": neither the default community nor that of destination 2 counts
  // as its own.
  EXPECT_NE(text.find(ClientXml(1, "10.0.0.1", 101)), std::string::npos) << text;
  EXPECT_EQ(traps.destinationCommunities,
            (std::vector<std::pair<int, std::string>>{{2, "own-secret"}}));
  char stored[256] = {};
  ASSERT_TRUE(settings.store.GetString("/root/snmp/trap/trap2", "community", stored,
                                       sizeof stored));
  EXPECT_EQ(sealer.Open(stored), "own-secret");
  ASSERT_TRUE(settings.store.GetString("/root/snmp/trap", "community", stored, sizeof stored));
  EXPECT_STREQ(stored, "old-default");

  struct Case {
    std::string community;
    const char* message;  // null: kept without a message
  };
  // The length 3 keeps the NUL inside the string, which would otherwise end at "a". The fourth
  // text starts with byte 0x1b, below the limit 0x20, and 64 characters are one too many.
  const Case cases[] = {
      {"", nullptr},
      {"a\r\nb", kInvalidDestinationCommunityMessage},
      {std::string("a\0b", 3), kInvalidDestinationCommunityMessage},
      {"\x1b[2J", kInvalidDestinationCommunityMessage},
      {std::string(64, 'c'), kInvalidDestinationCommunityMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.community);
    text = set(c.community);
    if (c.message) {
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("<message"), std::string::npos) << text;
    }
    ASSERT_TRUE(settings.store.GetString("/root/snmp/trap/trap2", "community", stored,
                                         sizeof stored));
    // Checked after each case, so neither an empty field nor a refused value may replace the
    // stored community.
    EXPECT_EQ(sealer.Open(stored), "own-secret");
  }
  // The single entry dates from the first request: an empty field hands nothing over either.
  EXPECT_EQ(traps.destinationCommunities.size(), 1u);
  // The settings file is searched along with the pages; it holds the inverted hex digits instead
  // of the readable text.
  for (const std::string& shown : {text, Build({}), settings.FileText()}) {
    EXPECT_EQ(shown.find("own-secret"), std::string::npos) << shown;
  }
  // Sixty-three bytes are the most the sealer takes.
  set(std::string(63, 'c'));
  EXPECT_EQ(traps.destinationCommunities.back(),
            (std::pair<int, std::string>{2, std::string(63, 'c')}));
}

TEST_F(SnmpPageTest, WithoutASealerSnmpV3IsRefused) {
  StoreEarlierSettings();
  // A complete SNMPv3 request, so the absent sealer is the sole reason for refusing it.
  const std::string text = Build({{"func", "SetSnmp"}, {"trap_port_1", "162"},
                                  {"trap_client_1", "10.0.0.1"}, {"trap_kind_1", "v3-trap"},
                                  {"trap_user_1", "nms"}, {"trap_authpass_1", "auth-phrase"},
                                  {"trap_privpass_1", "priv-phrase"}});
  EXPECT_NE(text.find(kNotSealedMessage), std::string::npos) << text;
  EXPECT_TRUE(traps.kinds.empty());
  // Sent without a kind, so the SNMPv3 checks do not run and the error comes from sealing the
  // community.
  const std::string community = Build({{"func", "SetSnmp"}, {"trap_port_1", "162"},
                                       {"trap_client_1", "10.0.0.1"},
                                       {"trap_community_1", "own-secret"}});
  EXPECT_NE(community.find(kCommunityNotSealedMessage), std::string::npos) << community;
  EXPECT_TRUE(traps.destinationCommunities.empty());
  EXPECT_EQ(settings.FileText().find("own-secret"), std::string::npos);
}

// A change whose settings cannot be written says so, after the change's own
// error; the notifier has the change all the same, and one save writes the
// whole change once the file can be written again.
TEST(SnmpPageSaveTest, AFailedSaveGivesAnErrorMessage) {
  constexpr char kFile[] = "/etc/qv/qvrlbnsvr.conf";
  MemoryFileSystem memory;
  // Passes the store's file operations on to the memory file system until a fault is armed, so the
  // test can both fail a write and read what really reached the file.
  FaultyFileSystem files(memory);
  ConfigStore store(files);
  store.SetFileName(kFile);
  store.SetNoticeSink([](const std::string&) {});
  RecordingTraps traps;
  SnmpPage page(store, traps, [] { return std::string("srv01"); });
  // Leaves the method unset, which is enough here because SetSnmp, unlike TestTrap, does not
  // depend on it.
  auto build = [&](std::map<std::string, std::string> params) {
    HttpRequest request;
    request.m_params = std::move(params);
    return page.BuildSnmpPage(request)->PrintedText();
  };
  const std::string notSaved =
      std::string("<message type=\"error\">") + kSettingsNotSavedMessage + "</message>";
  // The change's own error comes first and the failed save second, in the order in which the page
  // adds them.
  const std::string invalid = std::string("<message type=\"error\">") + kInvalidAddressMessage +
                              "</message>\n        " + notSaved;
  struct Case {
    const char* name;
    // A function rather than a value, so that the fault is armed after the file has been put back.
    std::function<void()> fault;
    std::map<std::string, std::string> params;
    std::string message;
  };
  // The second case fails just one write. The message has to appear all the same, which holds
  // because the whole change is gathered into one save.
  const Case cases[] = {
      {"every write fails", [&] { files.FailAll(FileOperation::kWrite, ""); },
       {{"func", "SetSnmp"}, {"trap_port_1", "162"}, {"trap_client_1", "10.0.0.1"}}, notSaved},
      {"the change's one write fails", [&] { files.FailNth(FileOperation::kWrite, kFile, 1, ENOSPC); },
       {{"func", "SetSnmp"}, {"trap_port_1", "162"}, {"trap_client_1", "10.0.0.1"}}, notSaved},
      {"after the change's own error", [&] { files.FailAll(FileOperation::kWrite, ""); },
       {{"func", "SetSnmp"}, {"trap_port_1", "162"}, {"trap_client_1", "300.1.1.1"}}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the file but not the store or the page, which are shared by the cases.
    memory.AddFile(kFile, "<root />");
    traps = RecordingTraps{};
    c.fault();
    const std::string failed = build(c.params);
    EXPECT_NE(failed.find("    <messages>\n        " + c.message + "\n    </messages>\n"),
              std::string::npos)
        << failed;
    // A failed write leaves the earlier file content whole.
    EXPECT_EQ(memory.FileText(kFile), "<root />");
    // The notifier received the destination although nothing was saved, and also when it refused
    // the address 300.1.1.1.
    EXPECT_EQ(traps.clients.size(), 1u);
    files.Heal();
    // Forgets the calls made so far, so the count below covers the next request alone.
    files.ClearCalls();
    const std::string healed =
        build({{"func", "SetSnmp"}, {"trap_port_2", "163"}, {"trap_client_2", "10.0.0.2"}});
    EXPECT_EQ(healed.find(notSaved), std::string::npos) << healed;
    // Address, port and levels are set one after another, but the deferred save turns them into a
    // single write.
    EXPECT_EQ(files.Count("WriteAtomically"), 1);
    const std::string text = memory.FileText(kFile);
    EXPECT_NE(text.find("<ip>10.0.0.2</ip>"), std::string::npos) << text;
    // Port 163 in hexadecimal, as the file holds it.
    EXPECT_NE(text.find("<port>a3</port>"), std::string::npos) << text;
  }
}

TEST(ScansAsFourNumbersTest, ReadsLikeTheDottedFormat) {
  // White space and a sign may stand before a number but not before a dot, so " 1. +2.-3. 4" scans
  // and "1 .2.3.4" does not. A sign needs a digit after it, which "1.2.3.+" lacks. Line breaks
  // count as white space, so the last case scans; the page refuses such an address by its separate
  // check for control bytes.
  const std::pair<const char*, bool> cases[] = {
      {"192.168.0.10", true}, {"300.1.1.1", true},  {"1.2.3.4junk", true},
      {" 1. +2.-3. 4", true}, {"1.2.3.4.5", true},  {"1.2.3", false},
      {"a.b.c.d", false},     {"", false},          {"1..2.3.4", false},
      {"1 .2.3.4", false},    {"%n.%n.%n.%n", false}, {"1.2.3.+", false},
      {"1.2.3.\r\n4", true},
  };
  for (const auto& [text, scans] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ScansAsFourNumbers(text), scans);
  }
}

}  // namespace
}  // namespace qv
