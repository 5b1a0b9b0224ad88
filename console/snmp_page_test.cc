#include "console/snmp_page.h"

#include <gtest/gtest.h>

#include <cerrno>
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

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"snmp.xsl\" ?>\n"
    "<qvr_lbn_page title=\"SNMP Management\">\n";

// Four numbers 0 to 255 of digits only, as the notifier wants them.
bool IsStrictAddress(const std::string& text) {
  int numbers = 0;
  size_t at = 0;
  while (numbers < 4) {
    size_t digits = at;
    int value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - digits < 3) {
      value = value * 10 + (text[at++] - '0');
    }
    if (at == digits || value > 255) return false;
    ++numbers;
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
    bool operator==(const Client&) const = default;
  };
  std::vector<Client> clients;
  std::optional<uint8_t> levels;
  std::vector<std::string> testTexts;
  int testTrapResult = 2;

  int SetTrapClient(int index, const char* address, uint16_t port,
                    const char* community) override {
    EXPECT_EQ(community, nullptr);
    clients.push_back({index, address, port});
    if (index < 1 || index > 3) return 0;
    return IsStrictAddress(address) ? 0 : -1;
  }
  void SetLevelFlags(uint8_t flags) override { levels = flags; }
  int SendTestTrap(const std::string& text) override {
    testTexts.push_back(text);
    return testTrapResult;
  }
};

class SnmpPageTest : public ::testing::Test {
 protected:
  ScratchStore settings;
  RecordingTraps traps;
  SnmpPage page{settings.store, traps, [] { return std::string("srv01"); }};

  // Destination K at 10.0.0.K, port 100 + K; levels 7.
  void StoreEarlierSettings() {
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
    if (!settings.store.GetString(path.c_str(), "ip", text, sizeof(text))) return "(none)";
    return text;
  }
  int Port(int index) {
    uint16_t port = 0;
    const std::string path = "/root/snmp/trap/trap" + std::to_string(index);
    if (!settings.store.GetShort(path.c_str(), "port", &port)) return -1;
    return port;
  }
  int Levels() {
    uint8_t levels = 0;
    if (!settings.store.GetByte("/root/snmp/trap", "levelflag", &levels)) return -1;
    return levels;
  }
  std::string Build(std::map<std::string, std::string> params) {
    HttpRequest request;
    request.m_params = std::move(params);
    std::unique_ptr<PageDocument> document = page.BuildSnmpPage(request);
    EXPECT_STREQ(document->Value(), "snmp.xml");
    return document->PrintedText();
  }
};

std::string ClientXml(int id, const std::string& ip, int port) {
  return "        <client id=\"" + std::to_string(id) + "\">\n            <ip>" + ip + "</ip>\n" +
         "            <port>" + std::to_string(port) + "</port>\n        </client>\n";
}

TEST_F(SnmpPageTest, FirstShowingOnAFreshFileWritesTheDefaults) {
  const std::string text = Build({});
  EXPECT_EQ(text, std::string(kHead) + "    <snmp>\n" + ClientXml(1, "", 162) +
                      ClientXml(2, "", 162) + ClientXml(3, "", 162) +
                      "    </snmp>\n</qvr_lbn_page>\n");
  const std::string file = settings.FileText();
  for (int index = 1; index <= 3; ++index) {
    EXPECT_EQ(Address(index), "");
    EXPECT_EQ(Port(index), 162);
  }
  EXPECT_NE(file.find("<port>a2</port>"), std::string::npos) << file;
  EXPECT_EQ(Levels(), 0);
  EXPECT_TRUE(traps.clients.empty());
  EXPECT_FALSE(traps.levels.has_value());
}

TEST_F(SnmpPageTest, ShowsStoredDestinationsAndLevelElements) {
  StoreEarlierSettings();
  settings.store.SetByte("/root/snmp/trap", "levelflag", 5);
  for (const char* func : {"ShowSnmp", "Other", "SETSNMP"}) {
    SCOPED_TRACE(func);
    EXPECT_EQ(Build({{"func", func}, {"trap_port_1", "9"}, {"trap_client_1", "1.1.1.1"}}),
              std::string(kHead) + "    <snmp>\n" + ClientXml(1, "10.0.0.1", 101) +
                  ClientXml(2, "10.0.0.2", 102) + ClientXml(3, "10.0.0.3", 103) +
                  "        <information> Information</information>\n"
                  "        <error> Error</error>\n    </snmp>\n</qvr_lbn_page>\n");
  }
  EXPECT_TRUE(traps.clients.empty());
}

TEST_F(SnmpPageTest, AnAddressTooLongForTheBufferIsShownEmpty) {
  settings.store.SetString("/root/snmp/trap/trap2", "ip", std::string(32, '1').c_str());
  EXPECT_NE(Build({}).find(ClientXml(2, "", 162)), std::string::npos);
}

// func=SetSnmp: what is stored, handed over and shown, from the earlier
// settings of StoreEarlierSettings.
struct SetCase {
  const char* name;
  std::map<std::string, std::string> params;
  std::vector<std::pair<std::string, int>> destinations;  // stored 1, 2, 3
  int levels;
  std::vector<RecordingTraps::Client> handedOver;
  const char* message;  // nullptr: none
};

TEST_F(SnmpPageTest, SetSnmpCases) {
  const std::pair<std::string, int> kept1{"10.0.0.1", 101}, kept2{"10.0.0.2", 102},
      kept3{"10.0.0.3", 103};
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
    StoreEarlierSettings();
    traps = RecordingTraps{};
    auto params = c.params;
    params["func"] = "SetSnmp";
    const std::string text = Build(params);
    for (int index = 1; index <= 3; ++index) {
      SCOPED_TRACE(index);
      const auto& [ip, port] = c.destinations[static_cast<size_t>(index - 1)];
      EXPECT_EQ(Address(index), ip);
      EXPECT_EQ(Port(index), port);
      EXPECT_NE(text.find(ClientXml(index, ip, port)), std::string::npos) << text;
    }
    EXPECT_EQ(Levels(), c.levels);
    EXPECT_EQ(traps.levels, std::optional<uint8_t>(static_cast<uint8_t>(c.levels)));
    EXPECT_EQ(traps.clients, c.handedOver);
    if (c.message == nullptr) {
      EXPECT_EQ(text.find("<messages>"), std::string::npos) << text;
    } else {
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
  for (int index : {0, 4, 10, 255, 400}) {
    std::ostringstream hex;
    hex << std::hex << index;
    params["trap_port_" + hex.str()] = "900";
    params["trap_client_" + std::to_string(index)] = "10.0.9.9";
  }
  params["trap_port_5"] = "70000";  // ignored too: no message, no stop
  const std::string text = Build(params);
  EXPECT_EQ(traps.clients, (std::vector<RecordingTraps::Client>{{2, "10.0.0.2", 202}}));
  EXPECT_EQ(text.find("<messages>"), std::string::npos) << text;
  for (int index : {0, 4, 5, 10, 16, 255, 1024}) EXPECT_EQ(Address(index), "(none)") << index;
  EXPECT_EQ(Port(2), 202);
}

TEST_F(SnmpPageTest, TestTrapGoesToTheNotifierAndTellsHowManyDestinations) {
  StoreEarlierSettings();
  const std::string text = Build({{"func", "TestTrap"}, {"trap_port_1", "70000"}});
  EXPECT_EQ(traps.testTexts, std::vector<std::string>{"Test trap from qvrlbnsvr on srv01"});
  EXPECT_NE(text.find("    <messages>\n        <message type=\"info\">Test trap sent to 2 "
                      "destination(s).</message>\n"),
            std::string::npos)
      << text;
  // Nothing of the request is stored by a test.
  EXPECT_EQ(Port(1), 101);
  EXPECT_EQ(Levels(), 7);
}

// A change whose settings cannot be written says so, after the change's own
// error; the notifier has the change all the same, and one save writes the
// whole change once the file can be written again.
TEST(SnmpPageSaveTest, AFailedSaveGivesAnErrorMessage) {
  constexpr char kFile[] = "/etc/qv/qvrlbnsvr.conf";
  MemoryFileSystem memory;
  FaultyFileSystem files(memory);
  ConfigStore store(files);
  store.SetFileName(kFile);
  store.SetNoticeSink([](const std::string&) {});
  RecordingTraps traps;
  SnmpPage page(store, traps, [] { return std::string("srv01"); });
  auto build = [&](std::map<std::string, std::string> params) {
    HttpRequest request;
    request.m_params = std::move(params);
    return page.BuildSnmpPage(request)->PrintedText();
  };
  const std::string notSaved =
      std::string("<message type=\"error\">") + kSettingsNotSavedMessage + "</message>";
  const std::string invalid = std::string("<message type=\"error\">") + kInvalidAddressMessage +
                              "</message>\n        " + notSaved;
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::map<std::string, std::string> params;
    std::string message;
  };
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
    memory.AddFile(kFile, "<root />");
    traps = RecordingTraps{};
    c.fault();
    const std::string failed = build(c.params);
    EXPECT_NE(failed.find("    <messages>\n        " + c.message + "\n    </messages>\n"),
              std::string::npos)
        << failed;
    EXPECT_EQ(memory.FileText(kFile), "<root />");
    EXPECT_EQ(traps.clients.size(), 1u);
    files.Heal();
    files.ClearCalls();
    const std::string healed =
        build({{"func", "SetSnmp"}, {"trap_port_2", "163"}, {"trap_client_2", "10.0.0.2"}});
    EXPECT_EQ(healed.find(notSaved), std::string::npos) << healed;
    EXPECT_EQ(files.Count("WriteAtomically"), 1);
    const std::string text = memory.FileText(kFile);
    EXPECT_NE(text.find("<ip>10.0.0.2</ip>"), std::string::npos) << text;
    EXPECT_NE(text.find("<port>a3</port>"), std::string::npos) << text;
  }
}

TEST(ScansAsFourNumbersTest, ReadsLikeTheDottedFormat) {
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
