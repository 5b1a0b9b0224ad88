/*
 * Builds the controllers page from prepared requests and checks two results: the printed XML and
 * the ports left in the settings store. Most tests set the fixture's members, call Build and
 * compare the text or read the store back. The tests that need a store of their own, injected
 * write failures or a rescan callback fill in the page's sources themselves. Stored ports last
 * from one build to the next within a test, so some case tables depend on the order of their rows.
 */
#include "console/controllers_page.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "console/config_store.h"
#include "testing/faulty_file_system.h"
#include "testing/memory_file_system.h"
#include "testing/page_test_support.h"

namespace qv {
namespace {

// The tests that compare the whole page append the rest to this text, so a change in the printer's
// line breaks or attribute order makes them fail too.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"controllers.xsl\" ?>\n"
    "<qvr_lbn_page title=\"Controller Management\">\n";

// Build reads the members at the time of the call, so a test may change them between two builds.
// gtest makes a new fixture for each test, so nothing carries over from one test to another.
class ControllersPageTest : public ::testing::Test {
 protected:
  ScratchStore settings;
  // How many controllers the page lists, whatever the store holds. Lowering it after StoreDefaults
  // leaves ports in the store for controllers that are no longer listed.
  uint32_t controllers = 2;
  std::function<bool(uint32_t)> answering;  // unset: as the page is built without it
  // unset: as the page is built without it
  std::function<std::string(uint32_t, uint16_t)> applier;
  // Counts the page's requests for the local address, so that a test can tell a fallback from an
  // address taken out of the Host value.
  int localAddressCalls = 0;
  HttpRequest request;

  // With a host part present the page prints "srv01" as its address and has no need of the local
  // one.
  ControllersPageTest() { request.m_host = "srv01:7402"; }

  // Gives each controller its own pair of ports, 10 apart: controller 0 gets 7412 and 7414,
  // controller 1 gets 7422 and 7424. It goes by the current value of `controllers`, so a test that
  // wants ports for more than two must raise that first.
  void StoreDefaults() {
    for (uint16_t index = 0; index < controllers; ++index) {
      const std::string path = "/root/controller" + std::to_string(index);
      settings.store.SetShort(path.c_str(), "httpport", static_cast<uint16_t>(7412 + 10 * index));
      settings.store.SetShort(path.c_str(), "cliport", static_cast<uint16_t>(7414 + 10 * index));
    }
  }

  // Builds the page from the current members and returns its text, checking the document name and
  // stylesheet on each call. It sets no rescan callback, so the pages it returns have no `rescan`
  // element.
  std::string Build() {
    ControllersPageSources sources;
    sources.store = &settings.store;
    sources.controllerCount = [this] { return controllers; };
    // Copying an unset std::function gives an unset one, so a test that leaves these two members
    // alone gets the page's behaviour without the callbacks.
    sources.controllerAnswering = answering;
    sources.applyTunnelPort = applier;
    sources.localAddress = [this] {
      ++localAddressCalls;
      // Differs from the Host values used in the tests, so finding it on a page proves the
      // fallback.
      return std::string("192.0.2.7");
    };
    std::unique_ptr<PageDocument> page = BuildControllersPage(request, sources);
    EXPECT_STREQ(page->Value(), "controllers.xml");
    EXPECT_EQ(page->StylesheetHref(), "controllers.xsl");
    return page->PrintedText();
  }

  uint16_t Stored(int index, const char* setting) {
    uint16_t port = 0;
    const std::string path = "/root/controller" + std::to_string(index);
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(settings.store.GetShort(path.c_str(), setting, &port));
    return port;
  }
  // Unlike Stored, a missing entry does not fail the test here, so this is the one to use for
  // checking that something was not stored.
  bool HasStored(int index, const char* setting) {
    uint16_t port = 0;
    const std::string path = "/root/controller" + std::to_string(index);
    return settings.store.GetShort(path.c_str(), setting, &port);
  }
};

// Comparing the full text also proves what is absent: no messages, no `answering` attribute and no
// `rescan` element.
TEST_F(ControllersPageTest, TwoControllersWithoutMessages) {
  StoreDefaults();
  EXPECT_EQ(Build(), std::string(kHead) +
                         "    <controllers>\n"
                         "        <controller id=\"0\">\n"
                         "            <httpport>7412</httpport>\n"
                         "            <cliport>7414</cliport>\n"
                         "        </controller>\n"
                         "        <controller id=\"1\">\n"
                         "            <httpport>7422</httpport>\n"
                         "            <cliport>7424</cliport>\n"
                         "        </controller>\n"
                         "    </controllers>\n"
                         "    <ip>srv01</ip>\n"
                         "</qvr_lbn_page>\n");
}

TEST_F(ControllersPageTest, RejectedPortGivesOneErrorMessage) {
  StoreDefaults();
  // The store keeps ports for two controllers while one is listed, so the expected text also shows
  // that the list follows the controller count.
  controllers = 1;
  // Both values lie just outside the range, 0 below it and 65536 above it. Together they give a
  // single message, and the page still shows the stored 7412 and 7414.
  request.m_params = {{"controller_cliport_0", "0"}, {"controller_httpport_0", "65536"}};
  EXPECT_EQ(Build(), std::string(kHead) +
                         "    <controllers>\n"
                         "        <controller id=\"0\">\n"
                         "            <httpport>7412</httpport>\n"
                         "            <cliport>7414</cliport>\n"
                         "        </controller>\n"
                         "    </controllers>\n"
                         "    <ip>srv01</ip>\n"
                         "    <messages>\n"
                         "        <message type=\"error\">Port number should be in the range 1 "
                         "to 65535.</message>\n"
                         "    </messages>\n"
                         "</qvr_lbn_page>\n");
}

TEST_F(ControllersPageTest, AControllerNotAnsweringIsMarkedAndOnlyThen) {
  StoreDefaults();
  const std::string answeringZero =
      "        <controller id=\"0\">\n"
      "            <httpport>7412</httpport>\n"
      "            <cliport>7414</cliport>\n"
      "        </controller>\n";
  struct Case {
    const char* name;
    std::function<bool(uint32_t)> answering;
    // The opening tag expected for controller 1. Controller 0 answers in each case, so its element
    // stays the same.
    const char* secondTag;
  };
  const Case cases[] = {
      {"controller 1 not answering", [](uint32_t index) { return index != 1; },
       "<controller id=\"1\" answering=\"no\">"},
      {"both answering", [](uint32_t) { return true; }, "<controller id=\"1\">"},
      {"nobody asked", nullptr, "<controller id=\"1\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answering = c.answering;
    EXPECT_EQ(Build(), std::string(kHead) + "    <controllers>\n" + answeringZero +
                           "        " + c.secondTag + "\n"
                           "            <httpport>7422</httpport>\n"
                           "            <cliport>7424</cliport>\n"
                           "        </controller>\n"
                           "    </controllers>\n"
                           "    <ip>srv01</ip>\n"
                           "</qvr_lbn_page>\n");
  }
}

// The list element is printed even when it is empty, and the address does not depend on any
// controller being found.
TEST_F(ControllersPageTest, NoControllersGiveAnEmptyList) {
  controllers = 0;
  EXPECT_EQ(Build(), std::string(kHead) +
                         "    <controllers />\n"
                         "    <ip>srv01</ip>\n"
                         "</qvr_lbn_page>\n");
}

TEST_F(ControllersPageTest, PortParameterValues) {
  struct Case {
    const char* value;
    bool stored;
    // Compared only when `stored` is true; the rejected cases expect 0 in the store.
    uint16_t port;
  };
  // The number ends at the first character that is not a digit, so "80abc" gives 80 and "8 080"
  // gives 8. 4294967376 is 2^32 + 80: cut to 32 bits it would pass as port 80, so the case checks
  // that it is clamped and rejected instead.
  const Case cases[] = {
      {"8080", true, 8080},   {"65535", true, 65535}, {"1", true, 1},
      {"80abc", true, 80},    {"  443", true, 443},   {"+81", true, 81},
      {"0", false, 0},        {"65536", false, 0},    {"abc", false, 0},
      {"", false, 0},         {"-80", false, 0},      {"4294967376", false, 0},
      {"99999999999999999999", false, 0},            {"8 080", true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new store for each case, so that a port accepted in one cannot be mistaken for the result
    // of the next. Build is bound to the fixture's store and so is not used here.
    ScratchStore fresh;
    ControllersPageSources sources;
    sources.store = &fresh.store;
    sources.controllerCount = [] { return 2u; };
    sources.localAddress = [] { return std::string("192.0.2.7"); };
    HttpRequest one;
    one.m_params = {{"controller_httpport_1", c.value}};
    const std::string page = BuildControllersPage(one, sources)->PrintedText();
    // A rejected value leaves the listed controller's port at 0.
    uint16_t port = 1;
    // The entry exists even after a rejected value, because listing a controller without a stored
    // port stores 0 for it. `port` starts at 1 so that an expected 0 has to come from the store.
    EXPECT_TRUE(fresh.store.GetShort("/root/controller1", "httpport", &port));
    EXPECT_EQ(port, c.stored ? c.port : 0);
    EXPECT_EQ(page.find(kPortRangeMessage) != std::string::npos, !c.stored);
  }
}

TEST_F(ControllersPageTest, PortIsStoredAsHexadecimalText) {
  controllers = 2;
  request.m_params = {{"controller_httpport_1", "8080"}};
  const std::string page = Build();
  // 8080 is 1f90 in hexadecimal (4096 + 3840 + 144). The file holds that form while the page
  // prints the decimal one, so both are checked.
  EXPECT_NE(settings.FileText().find("<controller1>\n        <httpport>1f90</httpport>"),
            std::string::npos)
      << settings.FileText();
  EXPECT_NE(page.find("<controller id=\"1\">\n            <httpport>8080</httpport>"),
            std::string::npos)
      << page;
}

TEST_F(ControllersPageTest, RejectedParameterDoesNotStopTheOthers) {
  StoreDefaults();
  // Each controller gets two values of one kind, controller 0 rejected and controller 1 accepted,
  // so a loop that stopped at the first error would lose a port.
  request.m_params = {{"controller_cliport_0", "abc"},
                      {"controller_cliport_1", "9001"},
                      {"controller_httpport_0", "0"},
                      {"controller_httpport_1", "9000"}};
  const std::string page = Build();
  EXPECT_EQ(Stored(0, "cliport"), 7414);
  EXPECT_EQ(Stored(0, "httpport"), 7412);
  EXPECT_EQ(Stored(1, "cliport"), 9001);
  EXPECT_EQ(Stored(1, "httpport"), 9000);
  // Two rejected values, one message.
  EXPECT_EQ(page.find(kPortRangeMessage), page.rfind(kPortRangeMessage));
  // Needed beside the comparison above: find and rfind also agree when the message is missing, as
  // both then return npos.
  EXPECT_NE(page.find(kPortRangeMessage), std::string::npos);
}

TEST_F(ControllersPageTest, NamesAndIndexes) {
  StoreDefaults();
  request.m_params = {{"controller_httpport", "1000"},       // no usable suffix: index 0
                      {"controller_cliport_1", "1001"},      // hexadecimal index 1
                      {"controller_httpportx_1", "1002"},    // prefix match, index 1
                      {"xcontroller_cliport_0", "1003"},     // no prefix match
                      {"controller_cliport_ffffffff", "1004"}};  // negative index: skipped
  const std::string page = Build();
  EXPECT_EQ(Stored(0, "httpport"), 1000);
  EXPECT_EQ(Stored(1, "cliport"), 1001);
  EXPECT_EQ(Stored(1, "httpport"), 1002);
  // Still the default, so the value 1003 sent under the name with a leading "x" was not taken for
  // controller 0.
  EXPECT_EQ(Stored(0, "cliport"), 7414);
  // Read as a signed 32-bit number, ffffffff is -1, which would make the path
  // "/root/controller-1". This checks that no such entry appeared.
  EXPECT_FALSE(HasStored(-1, "cliport"));
}

// Ports of controllers that were not found serve nothing; storing them let
// any visitor grow the settings file by one element per index.
TEST_F(ControllersPageTest, PortsOfControllersNotFoundAreIgnored) {
  StoreDefaults();
  // Taken after StoreDefaults, since listing controllers without stored ports writes zeros and
  // would change the file by itself.
  const std::string before = settings.FileText();
  // With two controllers, 2 is the first index past the end. The indexes are hexadecimal, so "a"
  // is 10 and "ff" is 255; 7fffffff is the largest positive 32-bit index. The ports are in range,
  // so no range error is expected either.
  for (const char* index : {"2", "a", "ff", "7fffffff"}) {
    SCOPED_TRACE(index);
    request.m_params = {{std::string("controller_httpport_") + index, "9000"},
                        {std::string("controller_cliport_") + index, "9001"}};
    const std::string page = Build();
    EXPECT_EQ(page.find("<messages>"), std::string::npos) << page;
  }
  EXPECT_EQ(settings.FileText(), before);
}

// A settings store on a file system in memory whose calls are recorded and
// can be made to fail, and the page's sources on it.
struct StoreInMemory {
  StoreInMemory() {
    store.SetFileName("/etc/qv/qvrlbnsvr.conf");
    store.SetNoticeSink([](const std::string&) {});
    // Points into this same object, so a copied or moved StoreInMemory would still refer to the
    // store of the first one. Use it where it was made.
    sources.store = &store;
  }
  // The order of these members matters: `files` refers to `memory` and `store` to `files`. Members
  // are constructed in this order and destroyed in reverse, so each outlives the one that uses it.
  MemoryFileSystem memory;
  FaultyFileSystem files{memory};
  ConfigStore store{files};
  ControllersPageSources sources;
};

// A request that changes many values writes the settings file once, not
// once per value (each write is a full rewrite and a flush to the disk).
TEST_F(ControllersPageTest, ARequestWritesTheSettingsOnce) {
  StoreInMemory rig;
  MemoryFileSystem& memory = rig.memory;
  FaultyFileSystem& files = rig.files;
  ControllersPageSources& sources = rig.sources;
  controllers = 8;
  sources.controllerCount = [this] { return controllers; };
  // Eight controllers with two ports each make 16 changed values. The decimal index serves as the
  // hexadecimal suffix only because it stays below 10. The web-interface ports must differ between
  // controllers or they would be refused, while the command-line ports may all be 9001.
  for (uint32_t index = 0; index < controllers; ++index) {
    request.m_params.emplace("controller_httpport_" + std::to_string(index),
                             std::to_string(9000 + 2 * index));
    request.m_params.emplace("controller_cliport_" + std::to_string(index), "9001");
  }
  BuildControllersPage(request, sources);
  EXPECT_EQ(files.Count("WriteAtomically"), 1);
  const std::string text = memory.FileText("/etc/qv/qvrlbnsvr.conf");
  // Controller 7 asked for 9000 + 2 * 7 = 9014, which is 2336 in hexadecimal; 9001 is 2329.
  // Finding the last controller's ports shows that the one write held the later values too.
  EXPECT_NE(text.find("<controller7>\n        <cliport>2329</cliport>\n        "
                      "<httpport>2336</httpport>"),
            std::string::npos)
      << text;
  files.ClearCalls();
  HttpRequest plain;
  // A request without parameters finds a port stored for every listed controller, so there is
  // nothing to add and nothing to write.
  BuildControllersPage(plain, sources);
  EXPECT_EQ(files.Count("WriteAtomically"), 0);
}

// A save that fails is said on the page, not hidden behind the new value.
TEST_F(ControllersPageTest, AFailedSaveGivesAnErrorMessage) {
  StoreInMemory rig;
  MemoryFileSystem& memory = rig.memory;
  FaultyFileSystem& files = rig.files;
  ControllersPageSources& sources = rig.sources;
  controllers = 1;
  sources.controllerCount = [this] { return controllers; };
  request.m_params = {{"controller_httpport_0", "9000"}};
  // ENOSPC makes the writes fail as they would on a full disk.
  files.FailAll(FileOperation::kWrite, "", ENOSPC);
  const std::string failed = BuildControllersPage(request, sources)->PrintedText();
  EXPECT_NE(failed.find(std::string("<message type=\"error\">") + kSettingsNotSavedMessage +
                        "</message>"),
            std::string::npos)
      << failed;
  files.Heal();
  // This request carries no port, so finding 2328 (9000) in the file shows that the store kept the
  // value it could not write and that a later page build saved it.
  const std::string healed = BuildControllersPage(HttpRequest{}, sources)->PrintedText();
  EXPECT_EQ(healed.find("<messages>"), std::string::npos) << healed;
  EXPECT_NE(memory.FileText("/etc/qv/qvrlbnsvr.conf").find("<httpport>2328</httpport>"),
            std::string::npos);
}

TEST_F(ControllersPageTest, ControllerWithoutStoredPortsShowsAndStoresZero) {
  controllers = 1;
  const std::string page = Build();
  EXPECT_NE(page.find("<httpport>0</httpport>\n            <cliport>0</cliport>"),
            std::string::npos)
      << page;
  // A request cannot store 0, because that value is rejected. It gets here through the listing,
  // which stores what it shows for a missing port.
  EXPECT_EQ(Stored(0, "httpport"), 0);
  EXPECT_EQ(Stored(0, "cliport"), 0);
}

TEST_F(ControllersPageTest, AddressForLinks) {
  struct Case {
    const char* host;
    const char* ip;
    // How often the local address must be asked for: once when the Host value has no host part,
    // otherwise not at all.
    int localLookups;
  };
  const Case cases[] = {
      {"srv01:7402", "srv01", 0},
      {"10.0.0.5", "10.0.0.5", 0},
      {"10.0.0.5:", "10.0.0.5", 0},
      {":7402", "192.0.2.7", 1},
      {"", "192.0.2.7", 1},  // no Host header
      {"a<b&c:1", "a&lt;b&amp;c", 0},
  };
  controllers = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    request.m_host = c.host;
    // The counter adds up over builds, so it starts again for each case.
    localAddressCalls = 0;
    const std::string page = Build();
    EXPECT_NE(page.find(std::string("    <ip>") + c.ip + "</ip>\n"), std::string::npos) << page;
    EXPECT_EQ(localAddressCalls, c.localLookups);
  }
}

// The result is not limited to valid ports: 65536 comes back unchanged and refusing it is left to
// the caller. Numbers far outside are clamped to 1000000 or -1000000, so 4294967376 cannot wrap
// round to 80. A sign must be followed directly by a digit, so "- 5" and "--5" give 0.
TEST(ReadDecimalPort, ReadsLikeAtoiWithoutOverflow) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"0", 0},          {"7412", 7412}, {" \t\n42", 42}, {"-5", -5},     {"+6", 6},
      {"12ab", 12},      {"abc", 0},     {"", 0},         {"- 5", 0},     {"--5", 0},
      {"65536", 65536},  {"4294967376", 1000000},         {"-4294967376", -1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadDecimalPort(c.text), c.value);
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// No applier is set, so saved ports wait for the next start, and that is what the message says. It
// takes both an Accept value with text/html and a stored port, and an error in the same request
// takes its place.
TEST_F(ControllersPageTest, ABrowserIsToldWhenPortsWereSaved) {
  StoreDefaults();
  struct Case {
    const char* name;
    const char* accept;
    std::map<std::string, std::string> params;
    const char* message;  // nullptr: no messages element
  };
  const Case cases[] = {
      {"browser, saved", "text/html,*/*", {{"controller_httpport_1", "8080"}},
       "<message type=\"info\">Ports saved. New ports take effect when the service next "
       "starts.</message>"},
      {"other client, saved", "", {{"controller_httpport_1", "8080"}}, nullptr},
      {"browser, nothing to save", "text/html", {}, nullptr},
      {"browser, one rejected", "text/html",
       {{"controller_httpport_1", "8080"}, {"controller_cliport_1", "0"}},
       "<message type=\"error\">Port number should be in the range 1 to 65535.</message>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request.m_accept = c.accept;
    request.m_params = c.params;
    const std::string text = Build();
    if (c.message == nullptr) {
      EXPECT_EQ(text.find("<messages>"), std::string::npos) << text;
    } else {
      // The searched text runs from the opening to the closing tag, so the expected message must
      // be the only one. In the last case this proves that the error stands without the "Ports
      // saved" message, although 8080 was accepted.
      EXPECT_NE(text.find(std::string("<messages>\n        ") + c.message + "\n    </messages>"),
                std::string::npos)
          << text;
    }
  }
}

// A changed web-interface port is moved to at once; the page says whether
// it serves, and a refusal (another controller's port, one the applier
// cannot serve) keeps the stored port.
TEST_F(ControllersPageTest, ChangedPortsAreAppliedAtOnceOrRefusedWithTheirCause) {
  // The calls the applier received in the current case. A port refused because of another
  // controller, or one that did not change, must not show up here.
  std::vector<std::pair<uint32_t, uint16_t>> applied;
  applier = [&](uint32_t index, uint16_t port) -> std::string {
    applied.emplace_back(index, port);
    // An empty result means that the port now serves, so this applier accepts everything except
    // 7402.
    return port == 7402 ? "Port 7402 is already used by the console." : "";
  };
  controllers = 3;
  // The cases run in order on one store, so each `ports` row also reflects the cases before it:
  // "an unchanged port" needs the 7442 stored by the first. A port is compared with the other
  // controllers' stored ports and with those asked for in the same request. Trading 7412 and 7422
  // is therefore refused on both sides, although the final ports would differ.
  const struct {
    const char* name;
    std::map<std::string, std::string> params;
    std::vector<std::pair<uint32_t, uint16_t>> applied;
    uint16_t ports[3];
    std::vector<std::string> messages;
  } cases[] = {
      {"a new port", {{"controller_httpport_1", "7442"}}, {{1, 7442}}, {7412, 7442, 7432},
       {"<message type=\"info\">Port 7442 of controller 1 is serving.</message>"}},
      {"an unchanged port is not moved", {{"controller_httpport_1", "7442"}}, {},
       {7412, 7442, 7432}, {}},
      {"back", {{"controller_httpport_1", "7422"}}, {{1, 7422}}, {7412, 7422, 7432},
       {"<message type=\"info\">Port 7422 of controller 1 is serving.</message>"}},
      {"another controller's port",
       {{"controller_httpport_1", "7412"}}, {}, {7412, 7422, 7432},
       {"<message type=\"error\">Port 7412 is already used by controller 0.</message>"}},
      {"two controllers asking for one port in one request",
       {{"controller_httpport_0", "8000"}, {"controller_httpport_1", "8000"}}, {},
       {7412, 7422, 7432},
       {"<message type=\"error\">Port 8000 is already used by controller 1.</message>",
        "<message type=\"error\">Port 8000 is already used by controller 0.</message>"}},
      {"two controllers trading ports in one request",
       {{"controller_httpport_0", "7422"}, {"controller_httpport_1", "7412"}}, {},
       {7412, 7422, 7432},
       {"<message type=\"error\">Port 7422 is already used by controller 1.</message>",
        "<message type=\"error\">Port 7412 is already used by controller 0.</message>"}},
      {"a form sending every port, one changed to another's",
       {{"controller_httpport_0", "7412"}, {"controller_httpport_1", "7412"},
        {"controller_httpport_2", "7432"}}, {}, {7412, 7422, 7432},
       {"<message type=\"error\">Port 7412 is already used by controller 0.</message>"}},
      {"the applier's refusal",
       {{"controller_httpport_2", "7402"}, {"controller_cliport_2", "7405"}}, {{2, 7402}},
       {7412, 7422, 7432},
       {"<message type=\"error\">Port 7402 is already used by the console.</message>"}},
  };
  // Runs after `controllers` was set to 3, so the third controller gets its ports as well.
  StoreDefaults();
  settings.store.SetShort("/root/controller2", "httpport", 7432);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applied.clear();
    request.m_params = c.params;
    request.m_accept = "text/html";
    const std::string text = Build();
    EXPECT_EQ(applied, c.applied);
    for (uint32_t index = 0; index < 3; ++index) {
      EXPECT_EQ(Stored(static_cast<int>(index), "httpport"), c.ports[index]) << index;
    }
    size_t at = 0;
    for (const std::string& message : c.messages) {
      // Searching on from the previous hit checks the order of the messages too. The search does
      // not step past a hit, so two equal messages in one case would both match the same text.
      at = text.find(message, at);
      EXPECT_NE(at, std::string::npos) << message << "\n" << text;
    }
    EXPECT_EQ(text.find("<messages>") == std::string::npos, c.messages.empty()) << text;
    // With an applier the ports are served at once, so even a browser must not be told to wait for
    // the next start.
    EXPECT_EQ(text.find("next starts"), std::string::npos) << text;
  }
  // Stored although the web-interface port in the same request was refused. The applier was not
  // called for it, as the last case's `applied` list shows.
  EXPECT_EQ(Stored(2, "cliport"), 7405);  // the command-line port listens nowhere
}

TEST_F(ControllersPageTest, ARescanIsAChangeAndRunsOnlyForAPost) {
  int rescans = 0;
  // Filled in by hand because Build sets no rescan callback. `localAddress` can stay unset, as the
  // fixture's Host value already gives an address.
  ControllersPageSources sources;
  sources.store = &settings.store;
  sources.controllerCount = [this] { return controllers; };
  sources.rescanControllers = [&] {
    ++rescans;
    // The count callback reads this same member, so a list made after the rescan has one
    // controller more, with id 2.
    ++controllers;  // a controller found
    return std::string("Rescan: 1 controller found, none gone.");
  };
  request.m_params = {{"rescan", "1"}};
  // Holds before any method is set: the parameter alone makes the request count as a change, while
  // the page runs the rescan only for a POST.
  EXPECT_TRUE(ChangesControllerPorts(request));
  request.m_method = kMethodGet;
  std::string text = BuildControllersPage(request, sources)->PrintedText();
  EXPECT_EQ(rescans, 0);
  EXPECT_EQ(text.find("Rescan:"), std::string::npos);
  // The element says that a rescan is possible, not that one ran, so it is on the GET page as
  // well.
  EXPECT_NE(text.find("<rescan></rescan>"), std::string::npos) << text;
  request.m_method = kMethodPost;
  text = BuildControllersPage(request, sources)->PrintedText();
  EXPECT_EQ(rescans, 1);
  EXPECT_NE(text.find("<message type=\"info\">Rescan: 1 controller found, none gone.</message>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<controller id=\"2\">"), std::string::npos) << "listed after the rescan";
  HttpRequest plain;
  EXPECT_FALSE(ChangesControllerPorts(plain));
}

}  // namespace
}  // namespace qv
