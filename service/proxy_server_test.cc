#include "service/proxy_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "console/config_store.h"
#include "mail/mail_notifier.h"
#include "platform/usable_processors.h"
#include "testing/fake_firmware.h"
#include "testing/test_components.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

// A program folder of its own whose settings give every controller tunnel
// port 0 and the console port 0 (any free port), so that no test server
// listens on a fixed port.
class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream settings(SettingsPath());
    settings << "<?xml version=\"1.0\" ?>\n<root><configport>0</configport>"
                "<consolehttpsport>0</consolehttpsport>";
    for (int n = 0; n < 4; ++n) {
      settings << "<controller" << n << "><httpport>0</httpport><cliport>0</cliport></controller"
               << n << ">";
    }
    settings << "</root>\n";
  }

  std::string Folder() const { return m_folder.Path(); }
  std::string SettingsPath() const { return m_folder.Path() + "qvrlbnsvr.conf"; }

  TempFolder m_folder;
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ProxyServerTest, PathsComeFromTheProgramFolderAsText) {
  struct Case {
    const char* folder;
    const char* mainSettings;
    const char* mailSettings;
    const char* webRoot;
  };
  const Case cases[] = {
      {"/opt/qvr/", "/opt/qvr//qvrlbnsvr.conf", "/opt/qvr//qvrlbnemail.conf", "/opt/qvr/webguiroot/"},
      {"/srv/100%s%d%n/", "/srv/100%s%d%n//qvrlbnsvr.conf", "/srv/100%s%d%n//qvrlbnemail.conf",
       "/srv/100%s%d%n/webguiroot/"},
      {"/a b/", "/a b//qvrlbnsvr.conf", "/a b//qvrlbnemail.conf", "/a b/webguiroot/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::ostringstream out;
    ProxyServer proxy(c.folder, MakeTestComponents(), [] { return 0u; }, out);
    EXPECT_EQ(proxy.ProgramFolderPath(), c.folder);
    EXPECT_EQ(proxy.MainSettingsPath(), c.mainSettings);
    EXPECT_EQ(proxy.MailSettingsPath(), c.mailSettings);
    EXPECT_EQ(proxy.WebRootFolder(), c.webRoot);
    EXPECT_EQ(out.str(), "");  // construction reads and prints nothing
  }
}

TEST_F(ProxyServerTest, TheMailNotifierWorksOnTheMailSettingsFile) {
  std::ostringstream out;
  ProxyServer proxy(Folder(), MakeTestComponents(), [] { return 0u; }, out);
  std::vector<MailRecipient> recipients;
  EXPECT_FALSE(proxy.Components().Mail().ListRecipients(&recipients));
  MailRecipient recipient;
  std::strcpy(recipient.szMailAddress, "ops@example.org");
  recipient.byLevel = 4;
  ASSERT_TRUE(proxy.Components().Mail().AddRecipient(recipient));
  std::ifstream file(Folder() + "qvrlbnemail.conf");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("<szMailAddress>ops@example.org</szMailAddress>"), std::string::npos);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ProxyServerTest, TheDefaultFolderIsThatOfTheProgram) {
  ProxyServer proxy;
  EXPECT_FALSE(proxy.ProgramFolderPath().empty());
  EXPECT_EQ(proxy.ProgramFolderPath().back(), '/');
}

TEST_F(ProxyServerTest, InitCountsTheControllersOnce) {
  struct Case {
    uint32_t count;
    int result;
    const char* printed;
  };
  // The console server comes first and stays also when the count is refused.
  const Case cases[] = {
      {0, 0, "Configuration server runs on port 0\nFind 0 controller(s)\n"},
      {1, 0, "Configuration server runs on port 0\nFind 1 controller(s)\n"},
      {4, 0, "Configuration server runs on port 0\nFind 4 controller(s)\n"},
      {5, -1, "Configuration server runs on port 0\n"},
      {0xFFFFFFFFu, -1, "Configuration server runs on port 0\n"},  // a negative count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::ostringstream out;
    int calls = 0;
    ProxyServer proxy(Folder(), MakeTestComponents(), [&] { ++calls; return c.count; }, out);
    EXPECT_EQ(proxy.Init(), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(StartsWith(out.str(), c.printed)) << out.str();
    } else {
      EXPECT_EQ(out.str(), c.printed);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(proxy.Start(), 0);
    EXPECT_EQ(proxy.ServerCount(), 1u);
  }
}

TEST_F(ProxyServerTest, HandsItsFolderToItsComponents) {
  std::ostringstream out;
  ProxyServer proxy(Folder(), MakeTestComponents(), [] { return 0u; }, out);
  EXPECT_EQ(proxy.Components().Web().errorPageFolder, Folder());
  EXPECT_EQ(proxy.Components().Web().processors, UsableProcessors());
  // The store reads this folder's settings file.
  uint16_t port = 1;
  EXPECT_TRUE(proxy.Components().Store().GetShort("/root", "configport", &port));
  EXPECT_EQ(port, 0);
}

TEST_F(ProxyServerTest, WithoutACounterTheComponentsChannelIsCounted) {
  std::ostringstream out;
  ProxyServer proxy(Folder(), MakeTestComponents(2), {}, out);
  EXPECT_EQ(proxy.Init(), 0);
  // Both controllers' tunnel ports are 0 in the settings: no tunnel server.
  EXPECT_EQ(out.str(),
            "Configuration server runs on port 0\nFind 2 controller(s)\n"
            "Controller0 WEB GUI runs on port 0\nController1 WEB GUI runs on port 0\n");
  EXPECT_EQ(proxy.ServerCount(), 1u);
}

TEST_F(ProxyServerTest, TrapSettingsAreLoadedBeforeTheConsoleServerIsBuilt) {
  std::ofstream(SettingsPath())
      << "<?xml version=\"1.0\" ?>\n<root><configport>0</configport>"
         "<consolehttpsport>0</consolehttpsport><snmp><trap>"
         "<levelflag>4</levelflag><trap2><ip>127.0.0.1</ip><port>1f90</port></trap2>"
         "<trap3><ip>300.1.1.1</ip><port>a2</port></trap3></trap></snmp></root>\n";
  std::ostringstream out;
  ProxyServer proxy(Folder(), MakeTestComponents(0, DefaultFileSystem(), out), [] { return 0u; },
                    out);
  EXPECT_EQ(proxy.Init(), 0);
  EXPECT_EQ(out.str(),
            "Set trap client  0\r\nInvalid Address:  \n"
            "Set trap client 127.0.0.1 8080\r\n"
            "Set trap client 300.1.1.1 162\r\nInvalid Address: 300.1.1.1 \n"
            "Configuration server runs on port 0\nFind 0 controller(s)\n");
}

// The console port's default stays out of the file; the HTTPS port's is
// written back, and its server (with a certificate made in the program
// folder) comes second, before the tunnels.
TEST_F(ProxyServerTest, OnlyTheHttpsPortDefaultIsWrittenBack) {
  std::ofstream(SettingsPath()) << "<?xml version=\"1.0\" ?>\n<root></root>\n";
  std::ostringstream out;
  {
    ProxyServer proxy(Folder(), MakeTestComponents(), [] { return 0u; }, out);
    EXPECT_EQ(proxy.Init(), 0);  // built, not started: nothing listens on 7402 or 7403
    EXPECT_EQ(proxy.ServerCount(), 2u);
  }
  const std::regex printed(
      "Configuration server runs on port 7402\n"
      "Made a self-signed certificate for the console in " + Folder() + "console.crt .*\n"
      "SHA-256 fingerprint of the console's certificate: [0-9A-F:]{95}\n"
      "Configuration server \\(HTTPS\\) runs on port 7403\n"
      "Find 0 controller\\(s\\)\n");
  EXPECT_TRUE(std::regex_match(out.str(), printed)) << out.str();
  std::ifstream file(SettingsPath());
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str().find("configport"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("<consolehttpsport>1ceb</consolehttpsport>"), std::string::npos)
      << text.str();
}

// The e-mail notifier works in the program folder: its settings file is the
// folder's, an event's mail is queued there while the mail thread is not
// running, and a missing settings file hinders neither the start nor the
// stop (the queued mail is then dropped unsent, as events are not mailed).
TEST_F(ProxyServerTest, TheMailNotifierLivesInTheProgramFolder) {
  std::ostringstream out;
  ProxyServer proxy(Folder(), MakeTestComponents(), [] { return 0u; }, out);
  MailNotifier& mail = proxy.Components().Mail();
  EXPECT_EQ(&mail, &proxy.Components().Mail());
  MailRecipient recipient;
  std::strcpy(recipient.szMailAddress, "ops@example.org");
  recipient.byLevel = 4;
  ASSERT_TRUE(mail.AddRecipient(recipient));
  EXPECT_NE(m_folder.Read("qvrlbnemail.conf").find("ops@example.org"), std::string::npos);
  ASSERT_TRUE(std::filesystem::remove(m_folder.PathOf("qvrlbnemail.conf")));

  mail.NotifyEvent('E', "before the start");
  std::vector<std::string> names = m_folder.Names();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& name) {
                            return StartsWith(name, "qvrlbnemail.spool.");
                          }),
            1);
  EXPECT_EQ(proxy.Init(), 0);
  EXPECT_EQ(proxy.Start(), 0);
  // The settings and the console's address for the launcher stay.
  for (int i = 0; i < 1000 && m_folder.Names().size() > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(m_folder.Names(), (std::vector<std::string>{"qvrlbnconsole.conf", "qvrlbnsvr.conf"}));
  EXPECT_EQ(proxy.Stop(), 0);
}

TEST_F(ProxyServerTest, StopMayBeRepeatedAndEndsTheLifecycle) {
  std::ostringstream out;
  int calls = 0;
  ProxyServer proxy(Folder(), MakeTestComponents(), [&] { ++calls; return 2u; }, out);
  EXPECT_EQ(proxy.Stop(), 0);
  EXPECT_EQ(proxy.Stop(), 0);
  // Once stopped, a late Init builds nothing and does not enumerate.
  EXPECT_EQ(proxy.Init(), -1);
  EXPECT_EQ(proxy.Start(), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ProxyServerTest, StopWaitsForARunningInit) {
  std::atomic<bool> inCount{false};
  std::atomic<bool> stopReturned{false};
  std::atomic<bool> stopReturnedDuringCount{true};
  std::ostringstream out;
  ProxyServer proxy(Folder(), MakeTestComponents(), [&] {
    inCount.store(true);
    // Give a Stop that did not wait every chance to return now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopReturnedDuringCount.store(stopReturned.load());
    return 1u;
  }, out);
  std::thread worker([&] { proxy.Init(); });
  while (!inCount.load()) std::this_thread::yield();
  proxy.Stop();
  stopReturned.store(true);
  worker.join();
  EXPECT_FALSE(stopReturnedDuringCount.load());
  EXPECT_TRUE(StartsWith(out.str(), "Configuration server runs on port 0\nFind 1 controller(s)\n"))
      << out.str();
}

// One fake controller whose event service fails every read, so that each
// poll is the open record and the disconnect text; the proxy server runs on
// it in its own program folder.
class ProxyNotificationTest : public ProxyServerTest {
 protected:
  std::unique_ptr<ProxyServer> MakeProxy() {
    m_firmware->SetReadResponder([](const testing_support::FirmwareCall&) {
      testing_support::ReadReply reply;
      reply.fail = true;
      return reply;
    });
    auto channel = std::make_shared<ControllerChannel>(
        std::make_unique<testing_support::FakeScsiBackend>(m_firmware, 1), [](const char*) {});
    auto components = std::make_unique<ServiceComponents>(
        [channel]() -> ControllerChannel& {
          channel->Enumerate();
          return *channel;
        },
        DefaultFileSystem(), m_out);
    return std::make_unique<ProxyServer>(Folder(), std::move(components), ControllerCounter(),
                                         m_out);
  }

  // The event service's WRITE BUFFER requests (buffer ID 1) so far.
  std::vector<testing_support::FirmwareCall> EventCalls() {
    std::vector<testing_support::FirmwareCall> found;
    for (const auto& call : m_firmware->Writes()) {
      if (call.bufferId == 1) found.push_back(call);
    }
    return found;
  }

  void WaitForEventCalls(size_t count) {
    for (int i = 0; i < 2000 && EventCalls().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string SettingsText() {
    std::ifstream file(SettingsPath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  using ControllerCounter = ProxyServer::ControllerCounter;
  std::shared_ptr<testing_support::FakeFirmware> m_firmware =
      std::make_shared<testing_support::FakeFirmware>();
  std::ostringstream m_out;  // written by the test's thread only until Start
};

// The notify thread polls only once the servers run, with the settings
// file's token (read by Init, before anything listens, and the default
// written back when it is missing), and it is joined when the proxy server
// goes: no request follows the destruction.
TEST_F(ProxyNotificationTest, PollsFromStartUntilTheDestruction) {
  auto proxy = MakeProxy();
  ASSERT_EQ(proxy->Init(), 0);
  EXPECT_TRUE(EventCalls().empty());
  EXPECT_NE(SettingsText().find("<eventtoken>QVRLBN-EVT</eventtoken>"), std::string::npos)
      << SettingsText();
  ASSERT_EQ(proxy->Start(), 0);
  WaitForEventCalls(2);
  std::vector<testing_support::FirmwareCall> calls = EventCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].instanceId, 65);
  ASSERT_EQ(calls[0].data.size(), 156u);
  EXPECT_EQ(calls[0].data.substr(88, 10), "QVRLBN-EVT");
  EXPECT_EQ(calls[1].data, "Socket disconnect!");
  EXPECT_NE(SettingsText().find("<eventtoken>QVRLBN-EVT</eventtoken>"), std::string::npos)
      << SettingsText();
  proxy->Stop();
  proxy.reset();
  const size_t afterDestruction = m_firmware->Calls().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m_firmware->Calls().size(), afterDestruction);
}

// A stored token that is not one is refused on the console at the start
// (by Init, after the start-up lines of the tunnels) and the default is sent
// instead.
TEST_F(ProxyNotificationTest, AnUnusableTokenIsRefusedAtTheStart) {
  {
    ConfigStore store(DefaultFileSystem());
    store.SetFileName(SettingsPath());
    ASSERT_TRUE(store.SetString("/root", "eventtoken", "too-short"));
  }
  auto proxy = MakeProxy();
  ASSERT_EQ(proxy->Init(), 0);
  const std::string initialised = m_out.str();
  ASSERT_EQ(proxy->Start(), 0);
  WaitForEventCalls(1);
  proxy->Stop();
  proxy.reset();
  const std::string refusal =
      "Setting eventtoken refused: it must be exactly 10 printable ASCII characters; "
      "the default is used.\n";
  ASSERT_GE(initialised.size(), refusal.size());
  EXPECT_EQ(initialised.substr(initialised.size() - refusal.size()), refusal);
  // Start does not say it again. The notify thread prints a line for each
  // poll that fails from the start on, so the output is read once it ended.
  const std::string printed = m_out.str();
  EXPECT_EQ(printed.find(refusal), printed.rfind(refusal)) << printed;
  std::vector<testing_support::FirmwareCall> calls = EventCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].data.substr(88, 10), "QVRLBN-EVT");
  EXPECT_NE(SettingsText().find("<eventtoken>too-short</eventtoken>"), std::string::npos);
}

}  // namespace
}  // namespace qv
