/*
 * Checks how tunnel ports and listen addresses are taken from a settings file and turned into
 * tunnel servers. The fixture gives each test its own file, store and fake controllers; a test
 * then sets values, calls the port lookup or BuildServer, and compares the numbers, the printed
 * line, the notices or real loopback connections. Tests that need a running server go through
 * BuildAndStart, which stores a drawn port first, because BuildServer is given only the controller
 * number and finds the port in the store.
 */
#include "service/tunnel_ports.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "controller/controller_channel.h"
#include "net/socket_client.h"
#include "net/socket_comm_agent.h"
#include "testing/fake_firmware.h"
#include "tunnel/sleeper.h"
#include "testing/listen_port.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

// A fresh settings file path in a folder of its own, removed afterwards.
class TunnelPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_channel.Enumerate();
    m_path = m_folder.Path() + "qvrlbnsvr.conf";
    m_store.SetFileName(m_path);
    // Drops the notices; a test that looks at them sets a sink of its own.
    m_store.SetNoticeSink([](const std::string&) {});
  }
  // The temporary stream replaces the old content and closes at the end of the statement, so the
  // text is in the file before the next line runs.
  void WriteFile(const std::string& text) { std::ofstream(m_path) << text; }

  static int FreePort() { return testing_support::FreeListenPort(); }

  // Controller `controller`'s tunnel server built by `ports` on a free port
  // of `store` and started. A port probed free may be taken by another
  // program before the server binds it: then a new port is drawn and
  // `beforeEachTry` runs again. The server is null when none could start.
  struct Started {
    std::unique_ptr<ConnectionServer> server;
    // Keeps the last port drawn, even when the server ends up null.
    int port = -1;
    std::string printed;  // what BuildServer printed
  };
  // Ends in one of three ways: a started server; null at once when BuildServer gives none, with
  // its printed line kept; or null after a start failure other than a taken port, or after 20
  // taken ones.
  static Started BuildAndStart(ConfigStore& store, TunnelPorts& ports, uint32_t controller,
                               const std::function<void()>& beforeEachTry = [] {}) {
    Started started;
    for (int attempt = 0; attempt < 20; ++attempt) {
      beforeEachTry();
      started.port = FreePort();
      store.SetShort(("/root/controller" + std::to_string(controller)).c_str(), "httpport",
                     static_cast<uint16_t>(started.port));
      std::ostringstream out;
      started.server = ports.BuildServer(controller, out);
      started.printed = out.str();
      if (!started.server) return started;
      started.server->SetLogger(nullptr);
      if (started.server->Start() == 0) return started;
      // Another port helps only against a taken one, so a different failure ends the loop.
      if (started.server->ListenFailure().find("Address already in use") == std::string::npos) {
        break;
      }
    }
    // Reached only with a server that did not start; dropping it lets callers test for null alone.
    started.server.reset();
    return started;
  }

  // The order of these members counts: m_ports is built last, from the store, the channel and the
  // allocator, and m_channel needs m_firmware before it. Destruction runs the other way, so the
  // folder goes last.
  TempFolder m_folder;
  std::string m_path;
  ConfigStore m_store{DefaultFileSystem()};
  // The tunnels talk to a fake firmware, never to the host's SCSI devices.
  std::shared_ptr<testing_support::FakeFirmware> m_firmware =
      std::make_shared<testing_support::FakeFirmware>();
  ControllerChannel m_channel{
      std::make_unique<testing_support::FakeScsiBackend>(m_firmware, 2), [](const char*) {}};
  InstanceIdAllocator m_instanceIds;
  TunnelPorts m_ports{m_store, m_channel, m_instanceIds, Sleeper::Real()};
};

TEST_F(TunnelPortsTest, MissingPortsGetTheirDefaultsWrittenBack) {
  struct Case {
    uint32_t controller;
    uint16_t http;
    uint16_t cli;
  };
  // Each controller's pair lies 10 above the one before, with cli 2 above http: controller 3 gets
  // 7412 + 30 = 7442 and 7444.
  const std::vector<Case> cases = {{0, 7412, 7414}, {1, 7422, 7424}, {3, 7442, 7444}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    // Starts at 1, which is no expected port, so an output left untouched fails the comparison.
    uint16_t http = 1;
    uint16_t cli = 1;
    EXPECT_TRUE(m_ports.GetControllerPorts(c.controller, &http, &cli));
    EXPECT_EQ(http, c.http);
    EXPECT_EQ(cli, c.cli);
  }
  // A second store has to read the file, so values held only in m_store's memory cannot pass for
  // written ones.
  ConfigStore reread(DefaultFileSystem());
  reread.SetFileName(m_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controller);
    std::string path = "/root/controller" + std::to_string(c.controller);
    uint16_t value = 0;
    ASSERT_TRUE(reread.GetShort(path.c_str(), "httpport", &value));
    EXPECT_EQ(value, c.http);
    ASSERT_TRUE(reread.GetShort(path.c_str(), "cliport", &value));
    EXPECT_EQ(value, c.cli);
  }
}

TEST_F(TunnelPortsTest, StoredPortsAreKeptAndOnlyTheMissingOneIsAdded) {
  // SetUp has already named this file to the store, so the test counts on the text being picked up
  // by the later lookup.
  WriteFile("<root><controller2><httpport>1F90</httpport></controller2></root>");
  uint16_t http = 0;
  uint16_t cli = 0;
  m_ports.GetControllerPorts(2, &http, &cli);
  EXPECT_EQ(http, 0x1F90);
  EXPECT_EQ(cli, 7434);
  std::ifstream in(m_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<httpport>1F90</httpport>"), std::string::npos);
  // Ports are stored in hexadecimal: 7434 is 1d0a. The stored port keeps its upper-case digits,
  // while the added one is written in lower case.
  EXPECT_NE(text.str().find("<cliport>1d0a</cliport>"), std::string::npos);
}

TEST_F(TunnelPortsTest, UnusablePortBuildsNothingButStillReportsIt) {
  struct Case {
    const char* stored;
    const char* line;
  };
  // Both ends of the 16-bit range are refused; ffff is 65535.
  const std::vector<Case> cases = {
      {"0", "Controller1 WEB GUI runs on port 0\n"},
      {"ffff", "Controller1 WEB GUI runs on port 65535\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    m_store.SetString("/root/controller1", "httpport", c.stored);
    std::ostringstream out;
    EXPECT_EQ(m_ports.BuildServer(1, out), nullptr);
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST_F(TunnelPortsTest, UsablePortGetsAListeningTunnelServer) {
  Started started = BuildAndStart(m_store, m_ports, 0);
  ASSERT_NE(started.server, nullptr);
  EXPECT_EQ(started.printed,
            "Controller0 WEB GUI runs on port " + std::to_string(started.port) + "\n");
  SocketClient browser("127.0.0.1", started.port, 2);
  EXPECT_TRUE(browser.IsConnected());
  browser.Close();
  started.server->Stop();
}

// Linux routes all of 127.0.0.0/8 to the loopback interface, so a tunnel
// on every interface answers on 127.0.0.2 as well, one on 127.0.0.1 alone
// does not.
TEST_F(TunnelPortsTest, TheTunnelListensOnItsListenAddress) {
  struct Case {
    const char* stored;
    bool onSecondLoopback;
    const char* notice;
  };
  // A missing, empty or all-zero address means every interface, without a notice, and blanks
  // around an address are ignored. The two bad values fall back to every interface with different
  // notices: one is well formed but from a block reserved for documentation, the other has a
  // number above 255.
  const Case cases[] = {
      {nullptr, true, nullptr},
      {"127.0.0.1", false, nullptr},
      {" 127.0.0.1 ", false, nullptr},
      {"0.0.0.0", true, nullptr},
      {"", true, nullptr},
      {"192.0.2.1", true,
       "Setting listenaddress \"192.0.2.1\" of /root/controller0 is not an address of this "
       "host; the tunnel of controller 0 listens on every interface"},
      {"999.1.1.1", true,
       "Setting listenaddress \"999.1.1.1\" of /root/controller0 is not an IPv4 address; the "
       "tunnel of controller 0 listens on every interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(missing)");
    // An empty root and a new store for each case keep the address and port of the case before
    // from leaking in.
    WriteFile("<root/>");
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(m_path);
    std::vector<std::string> notices;
    store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
    if (c.stored) store.SetString("/root/controller0", "listenaddress", c.stored);
    TunnelPorts ports(store, m_channel, m_instanceIds, Sleeper::Real());
    // Clearing before each try keeps a notice from being counted twice when a taken port forces
    // another BuildServer.
    Started started = BuildAndStart(store, ports, 0, [&] { notices.clear(); });
    ASSERT_NE(started.server, nullptr);
    const int port = started.port;
    EXPECT_EQ(started.printed, "Controller0 WEB GUI runs on port " + std::to_string(port) + "\n");
    EXPECT_TRUE(SocketClient("127.0.0.1", port, 2).IsConnected());
    EXPECT_EQ(SocketClient("127.0.0.2", port, 2).IsConnected() == 1, c.onSecondLoopback);
    started.server->Stop();
    const std::vector<std::string> expected =
        c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{};
    // Comparing the whole list also catches a notice too many.
    EXPECT_EQ(notices, expected);
  }
}

TEST_F(TunnelPortsTest, AnUnusablePortReadsNoListenAddress) {
  std::vector<std::string> notices;
  m_store.SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
  m_store.SetString("/root/controller1", "httpport", "0");
  // With a usable port this value would bring a notice, so the empty list below shows that the
  // port is checked first.
  m_store.SetString("/root/controller1", "listenaddress", "junk");
  std::ostringstream out;
  EXPECT_EQ(m_ports.BuildServer(1, out), nullptr);
  EXPECT_EQ(notices, std::vector<std::string>{});
}

TEST_F(TunnelPortsTest, SecondServerOnTheSamePortFailsAloneToStart) {
  Started first = BuildAndStart(m_store, m_ports, 0);
  ASSERT_NE(first.server, nullptr);
  const int port = first.port;
  m_store.SetShort("/root/controller1", "httpport", static_cast<uint16_t>(port));
  std::ostringstream out;
  // Building succeeds although the port is taken, since it is bound only in Start, which then
  // returns -1.
  std::unique_ptr<ConnectionServer> second = m_ports.BuildServer(1, out);
  ASSERT_TRUE(second);
  second->SetLogger(nullptr);
  EXPECT_EQ(second->Start(), -1);
  SocketClient browser("127.0.0.1", port, 2);
  EXPECT_TRUE(browser.IsConnected()) << "the first still serves";
  browser.Close();
  first.server->Stop();
  second->Stop();
}

}  // namespace
}  // namespace qv
