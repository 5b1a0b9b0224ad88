/*
 * Checks the settings getters against real files in a temporary folder, and the path and
 * default-port helpers without one. Most tests walk a table: each row writes a small settings
 * file, opens a new ConfigStore on it, calls one getter and compares the result. Where it matters
 * they also collect the store's notices and read the file again, to show whether a default was
 * written back. A row has to write its file before its store reads it, and call SaveIfDirty before
 * looking for stored changes.
 */
#include "console/settings_layout.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "console/config_store.h"
#include "testing/temp_folder.h"

namespace qv::settings {
namespace {

// Binary mode keeps line ends as they are, so before and after compare byte for byte. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A settings store on a file of a temp program folder.
class SettingsLayoutTest : public ::testing::Test {
 protected:
  // Only names the file; nothing creates it until WriteSettings runs. The test of a missing file
  // relies on that and uses m_store, while the table tests open stores of their own.
  void SetUp() override { m_store.SetFileName(SettingsPath()); }

  // The name is appended without a separator, so the folder's path has to end with one, and the
  // name must stay the one WriteSettings uses.
  std::string SettingsPath() const { return m_folder.Path() + "qvrlbnsvr.conf"; }
  // `rootContent` goes in unescaped, so a row can pass whole elements, nested ones such as
  // <controller1> included.
  void WriteSettings(const std::string& rootContent) {
    m_folder.Write("qvrlbnsvr.conf",
                   "<?xml version=\"1.0\" ?>\n<root>" + rootContent + "</root>\n");
  }

  // Declared before the store, so it is destroyed after it: the folder outlives the store that
  // points into it.
  TempFolder m_folder;
  ConfigStore m_store{DefaultFileSystem()};
};

TEST_F(SettingsLayoutTest, ConfigPortIsReadAndItsDefaultIsNotStored) {
  struct Case {
    const char* settings;
    uint16_t port;
  };
  // Stored ports are hexadecimal: 1d4c is 7500 and 1FAE, in upper case, is 8110. ffff is the
  // highest port, and 00001d4c has eight digits, the longest text accepted. The row with 0 expects
  // 0 and not the default.
  const Case cases[] = {
      {"", 7402},
      {"<other>5</other>", 7402},
      {"<configport>1d4c</configport>", 7500},
      {"<configport>0</configport>", 0},
      {"<configport>ffff</configport>", 65535},
      {"<configport>1FAE</configport>", 8110},
      {"<configport>00001d4c</configport>", 7500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    // A new store for each row, so that nothing read from the previous row's file can answer for
    // this one.
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    std::vector<std::string> notices;
    store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
    const std::string before = ReadFile(SettingsPath());
    EXPECT_EQ(GetConfigPort(store), c.port);
    EXPECT_EQ(ReadFile(SettingsPath()), before);
    EXPECT_EQ(notices, std::vector<std::string>{});
  }
}

// Text that is not a port must not become port 0 (any port) or another
// port it happens to convert to: the console stays on its default and says
// why.
TEST_F(SettingsLayoutTest, AConfigPortThatIsNotAPortGivesTheDefaultWithANotice) {
  // The values fail at different checks: "junk", "-1" and "0x1d4c" hold a character that is no hex
  // digit, "" has no digits, "10000" is 65536 and so one above the highest port, and the nine
  // digits of "fffffffff" exceed the length limit.
  const char* const values[] = {"junk", "", "10000", "-1", "0x1d4c", "fffffffff"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    WriteSettings(std::string("<configport>") + value + "</configport>");
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    std::vector<std::string> notices;
    store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
    EXPECT_EQ(GetConfigPort(store), kDefaultConfigPort);
    // Comparing the whole list also shows that one read gives exactly one notice, quoting the text
    // as stored.
    EXPECT_EQ(notices, std::vector<std::string>{std::string("Setting configport \"") + value +
                                                "\" is not a port; the console uses port 7402"});
  }
}

// The HTTPS port: 0 switches it off; a missing entry gets the default,
// written into the file; a text that is not a port gets the default and a
// notice, and stays as it is.
TEST_F(SettingsLayoutTest, ConsoleHttpsPortDefaultIsWrittenBack) {
  struct Case {
    const char* settings;
    uint16_t port;
    const char* stored;  // the entry in the file afterwards
    const char* notice;
  };
  // The written default appears in hexadecimal: 1ceb is 7403, as 1bb is 443. The last row keeps
  // its text because an unusable entry is answered with the default but not replaced.
  const Case cases[] = {
      {"", kDefaultConsoleHttpsPort, "<consolehttpsport>1ceb</consolehttpsport>", nullptr},
      {"<consolehttpsport>0</consolehttpsport>", 0, "<consolehttpsport>0</consolehttpsport>",
       nullptr},
      {"<consolehttpsport>1bb</consolehttpsport>", 443, "<consolehttpsport>1bb</consolehttpsport>",
       nullptr},
      {"<consolehttpsport>https</consolehttpsport>", kDefaultConsoleHttpsPort,
       "<consolehttpsport>https</consolehttpsport>",
       "Setting consolehttpsport \"https\" is not a port; the console uses port 7403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    std::vector<std::string> notices;
    store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
    EXPECT_EQ(GetConsoleHttpsPort(store), c.port);
    // The getter changes the store; the file is looked at only after this call, so that the new
    // entry can be found there.
    store.SaveIfDirty();
    // Searches for the element alone, so the test does not depend on how the store lays out the
    // rest of the file.
    EXPECT_NE(ReadFile(SettingsPath()).find(c.stored), std::string::npos)
        << ReadFile(SettingsPath());
    EXPECT_EQ(notices, c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{});
  }
}

// Neither getter called here sets anything, so the save has no change to write and must not create
// the file. GetConsoleHttpsPort does not belong in this test, because it stores its default.
TEST_F(SettingsLayoutTest, MissingSettingsFileGivesTheDefaultAndStaysMissing) {
  EXPECT_EQ(GetConfigPort(m_store), kDefaultConfigPort);
  EXPECT_EQ(GetConsoleIdleLimit(m_store), std::chrono::seconds(30));
  m_store.SaveIfDirty();
  EXPECT_FALSE(std::ifstream(SettingsPath()).good());
}

TEST_F(SettingsLayoutTest, IdleLimitIsSecondsAndZeroMeansTheDefault) {
  struct Case {
    const char* settings;
    std::chrono::milliseconds limit;
  };
  // The first two rows reach 30 seconds by different ways, a missing entry and a stored zero. 3c
  // is 60 in hexadecimal, and ffff is the largest value the 16-bit read can hold.
  const Case cases[] = {
      {"", std::chrono::seconds(30)},
      {"<idletimeout>0</idletimeout>", std::chrono::seconds(30)},
      {"<idletimeout>1</idletimeout>", std::chrono::seconds(1)},
      {"<idletimeout>3c</idletimeout>", std::chrono::seconds(60)},
      {"<idletimeout>ffff</idletimeout>", std::chrono::seconds(65535)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    EXPECT_EQ(GetConsoleIdleLimit(store).count(), c.limit.count());
  }
}

// Unlike the idle limits, a stored 0 is passed on here and must not turn into the default. The row
// with "a" gives 10, the same as a missing entry, so it is 3c, giving 60, that proves the value is
// read as hexadecimal.
TEST_F(SettingsLayoutTest, RescanIntervalIsHexMinutesAndZeroMeansNever) {
  const struct {
    const char* settings;
    int minutes;
  } cases[] = {
      {"", 10},
      {"<rescaninterval>0</rescaninterval>", 0},
      {"<rescaninterval>a</rescaninterval>", 10},
      {"<rescaninterval>3c</rescaninterval>", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    EXPECT_EQ(GetRescanInterval(store).count(), c.minutes);
    store.SaveIfDirty();
    std::ifstream file(SettingsPath());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The right side is true for a row that wrote an element. The name must therefore be in the
    // file exactly when the row put it there, which rules out a default written back.
    EXPECT_EQ(text.find("rescaninterval") != std::string::npos, *c.settings != 0);
  }
}

// The console's (under /root) and a tunnel's (under /root/controllerN)
// listen address, against a host that owns 127.0.0.1 and 10.1.2.3.
TEST_F(SettingsLayoutTest, ListenAddressIsAnAddressOfThisHostOrEveryInterface) {
  // Host byte order with the first octet on top: 0x7F is 127 and 0x0A is 10.
  constexpr uint32_t kLoopback = 0x7F000001;
  constexpr uint32_t kLan = 0x0A010203;
  const HostAddressCheck isHostAddress = [](uint32_t address) {
    return address == kLoopback || address == kLan;
  };
  const std::string notIpv4 = "is not an IPv4 address";
  const std::string notOwn = "is not an address of this host";
  struct Case {
    std::string element;  // the whole listenaddress element, or nothing
    uint32_t address;
    std::string value;    // as the notice names it; empty: no notice
    std::string why;
  };
  // As many characters as the buffer has bytes, which leaves no room for the terminating zero: the
  // shortest text that is too long.
  const std::string longText(kListenAddressBufferSize, '1');
  // Three groups: entries that count as empty or are usable give no notice; texts that do not
  // parse, among them IPv6 forms, a leading zero and an added port, give notIpv4; well-formed
  // addresses the host does not own give notOwn.
  const Case cases[] = {
      {"", kEveryInterface, "", ""},
      {"<listenaddress>127.0.0.1</listenaddress>", kLoopback, "", ""},
      {"<listenaddress>10.1.2.3</listenaddress>", kLan, "", ""},
      {"<listenaddress> 127.0.0.1 \r\n</listenaddress>", kLoopback, "", ""},
      {"<listenaddress>0.0.0.0</listenaddress>", kEveryInterface, "", ""},
      {"<listenaddress></listenaddress>", kEveryInterface, "", ""},
      {"<listenaddress/>", kEveryInterface, "", ""},
      {"<listenaddress>   </listenaddress>", kEveryInterface, "", ""},
      // Too long for the buffer: read as empty.
      {"<listenaddress>" + longText + "</listenaddress>", kEveryInterface, "", ""},
      {"<listenaddress>junk</listenaddress>", kEveryInterface, "junk", notIpv4},
      {"<listenaddress>999.1.1.1</listenaddress>", kEveryInterface, "999.1.1.1", notIpv4},
      {"<listenaddress>::1</listenaddress>", kEveryInterface, "::1", notIpv4},
      {"<listenaddress>::ffff:127.0.0.1</listenaddress>", kEveryInterface, "::ffff:127.0.0.1",
       notIpv4},
      {"<listenaddress>localhost</listenaddress>", kEveryInterface, "localhost", notIpv4},
      {"<listenaddress>127.0.0.01</listenaddress>", kEveryInterface, "127.0.0.01", notIpv4},
      {"<listenaddress>127.0.0.1:7402</listenaddress>", kEveryInterface, "127.0.0.1:7402",
       notIpv4},
      {"<listenaddress>192.0.2.1</listenaddress>", kEveryInterface, "192.0.2.1", notOwn},
      {"<listenaddress>127.0.0.2</listenaddress>", kEveryInterface, "127.0.0.2", notOwn},
      {"<listenaddress>255.255.255.255</listenaddress>", kEveryInterface, "255.255.255.255",
       notOwn},
  };
  struct Listener {
    std::string path;
    const char* name;
    // Puts the element where `path` looks for it. A plain function pointer, so the lambdas below
    // cannot capture anything.
    std::string (*wrap)(const std::string&);
  };
  const Listener listeners[] = {
      {kRootPath, "the console", [](const std::string& e) { return e; }},
      {ControllerPath(1), "the tunnel of controller 1",
       [](const std::string& e) { return "<controller1>" + e + "</controller1>"; }},
  };
  for (const Listener& listener : listeners) {
    for (const Case& c : cases) {
      SCOPED_TRACE(listener.path + " " + c.element);
      WriteSettings(listener.wrap(c.element));
      const std::string before = ReadFile(SettingsPath());
      ConfigStore store(DefaultFileSystem());
      store.SetFileName(SettingsPath());
      std::vector<std::string> notices;
      store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
      EXPECT_EQ(GetListenAddress(store, listener.path, listener.name, isHostAddress), c.address);
      std::vector<std::string> expected;
      // An empty value can serve as the mark for "no notice", since an empty entry is answered
      // with the default and never refused.
      if (!c.value.empty()) {
        expected.push_back("Setting listenaddress \"" + c.value + "\" of " + listener.path + " " +
                           c.why + "; " + listener.name + " listens on every interface");
      }
      EXPECT_EQ(notices, expected);
      // Saving first brings any default set in the store into the file, where the comparison would
      // catch it.
      store.SaveIfDirty();
      EXPECT_EQ(ReadFile(SettingsPath()), before);
    }
  }
}

// Every interface needs no check, and a text that is no address never
// reaches one.
TEST_F(SettingsLayoutTest, ListenAddressAsksTheHostOnlyAboutARealAddress) {
  std::vector<uint32_t> asked;
  const HostAddressCheck record = [&](uint32_t address) {
    asked.push_back(address);
    // Accepting every address keeps the outcome out of this test; only the calls count.
    return true;
  };
  for (const char* value : {"0.0.0.0", "junk", "", "10.0.0.1"}) {
    WriteSettings(std::string("<listenaddress>") + value + "</listenaddress>");
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    // Swallows the notice that "junk" causes.
    store.SetNoticeSink([](const std::string&) {});
    GetListenAddress(store, kRootPath, "the console", record);
  }
  EXPECT_EQ(asked, std::vector<uint32_t>{0x0A000001});
}

// The tunnel's limit is per controller: the console's idletimeout and
// another controller's do not change it.
TEST_F(SettingsLayoutTest, TunnelIdleLimitIsSecondsBelowItsControllerAndZeroMeansTheDefault) {
  struct Case {
    const char* settings;
    std::chrono::milliseconds limit;
  };
  // Controller 1 is the one read, so the limits stored for the console and for controller 0 must
  // leave the 15 minutes alone. 384 is hexadecimal for 900 seconds, the default spelled out.
  const Case cases[] = {
      {"", std::chrono::minutes(15)},
      {"<idletimeout>5</idletimeout>", std::chrono::minutes(15)},
      {"<controller0><idletimeout>5</idletimeout></controller0>", std::chrono::minutes(15)},
      {"<controller1><idletimeout>0</idletimeout></controller1>", std::chrono::minutes(15)},
      {"<controller1><idletimeout>1</idletimeout></controller1>", std::chrono::seconds(1)},
      {"<controller1><idletimeout>384</idletimeout></controller1>", std::chrono::seconds(900)},
      {"<controller1><idletimeout>ffff</idletimeout></controller1>", std::chrono::seconds(65535)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(c.settings);
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    EXPECT_EQ(GetTunnelIdleLimit(store, 1).count(), c.limit.count());
    store.SaveIfDirty();
    // Repeats the text WriteSettings composes, so the two must change together.
    EXPECT_EQ(ReadFile(SettingsPath()),
              "<?xml version=\"1.0\" ?>\n<root>" + std::string(c.settings) + "</root>\n")
        << "the default is not written back";
  }
}

// Needs no fixture, as these helpers work from the index alone. Index 10 shows that the path is
// decimal, unlike the stored numbers, and that the step is 10 for each controller: 7412 + 100 =
// 7512 and 7414 + 100 = 7514.
TEST(SettingsLayout, ControllerPathsAndDefaultPorts) {
  struct Case {
    uint32_t index;
    const char* path;
    uint16_t httpPort;
    uint16_t cliPort;
  };
  const Case cases[] = {
      {0, "/root/controller0", 7412, 7414},
      {1, "/root/controller1", 7422, 7424},
      {3, "/root/controller3", 7442, 7444},
      {10, "/root/controller10", 7512, 7514},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(ControllerPath(c.index), c.path);
    EXPECT_EQ(DefaultHttpPort(c.index), c.httpPort);
    EXPECT_EQ(DefaultCliPort(c.index), c.cliPort);
  }
}

}  // namespace
}  // namespace qv::settings
