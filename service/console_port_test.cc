#include "service/console_port.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/socket_client.h"
#include "net/socket_comm_agent.h"
#include "console/config_store.h"
#include "testing/test_components.h"
#include "testing/faulty_file_system.h"
#include "testing/listen_port.h"
#include "testing/temp_folder.h"
#include "testing/tls_test_client.h"

namespace qv {
namespace {

constexpr int kInet = 2;                  // AF_INET
// 20,000,000 us is 20 seconds, which still fits an int.
constexpr int kWait = 20 * 1000 * 1000;   // generous bound for one reply, us

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int FreePort() { return testing_support::FreeListenPort(); }

// A settings store on a file of a temp program folder; the components'
// file system is the real one behind a fault-injecting wrapper.
class ConsolePortTest : public ::testing::Test {
 protected:
  void SetUp() override { Store().SetFileName(SettingsPath()); }

  std::string SettingsPath() const { return m_folder.Path() + "qvrlbnsvr.conf"; }
  void WriteSettings(const std::string& rootContent) {
    // The content goes in as it stands, so a test passes whole elements, or "" for an empty root.
    m_folder.Write("qvrlbnsvr.conf", "<?xml version=\"1.0\" ?>\n<root>" + rootContent + "</root>\n");
  }

  ConfigStore& Store() { return m_components->Store(); }

  TempFolder m_folder;
  FaultyFileSystem m_files{DefaultFileSystem()};
  // Declared after m_files because it is built on it: members are destroyed in reverse order, so
  // the file system outlives the components.
  std::unique_ptr<ServiceComponents> m_components = MakeTestComponents(0, m_files);
};

// The built server on a real loopback port, with a program folder of its own.
class ConsoleServerTest : public ConsolePortTest {
 protected:
  void SetUp() override {
    ConsolePortTest::SetUp();
    m_folder.Write("webguiroot/images/index.htm", "the start page");
    m_folder.Write("webguiroot/xsl/controllers.xsl", "<xsl/>");
    m_folder.Write("HTML/fnf.html", "page not found");
    m_folder.Write("HTML/mna.html", "method not allowed");
  }
  void TearDown() override {
    // The pointer is null when Build stopped early or the test has already dropped the server.
    if (m_server) m_server->Stop();
    m_server.reset();
  }

  void Build(const std::string& settings, uint32_t controllers,
             const std::string& addressFile = "") {
    m_port = FreePort();
    ASSERT_GT(m_port, 0);
    WriteSettings(settings);
    ConsoleServerSetup setup;
    setup.addressFile = addressFile;
    setup.port = static_cast<uint16_t>(m_port);
    setup.webRoot = m_folder.Path() + "webguiroot/";
    setup.controllerCount = [controllers] { return controllers; };
    m_components->Web().errorPageFolder = m_folder.Path();
    auto servers = BuildConsoleServers(setup, *m_components, m_printed);
    ASSERT_EQ(servers.size(), 1u);
    m_server = std::move(servers.front());
    ASSERT_NE(m_server, nullptr);
  }

  // Another process may bind a port drawn free before the server does.
  // `attempt` draws its ports, builds and starts, and returns why what it
  // started does not listen ("" when all does); it runs again until all
  // listens, a few times at most.
  void OnFreshPorts(const std::function<std::string()>& attempt) {
    constexpr int kAttempts = 5;
    for (int made = 1;; ++made) {
      const std::string failure = attempt();
      if (failure.empty() || ::testing::Test::HasFatalFailure()) return;
      ASSERT_LT(made, kAttempts) << failure;
    }
  }

  // Builds the server on a port drawn free and starts it, after
  // `beforeEachBuild` and before `beforeStart` (when given).
  void Serve(const std::string& settings, uint32_t controllers,
             const std::function<void()>& beforeEachBuild = {},
             const std::function<void()>& beforeStart = {}) {
    OnFreshPorts([&]() -> std::string {
      m_server.reset();
      m_printed.str("");
      if (beforeEachBuild) beforeEachBuild();
      Build(settings, controllers);
      if (::testing::Test::HasFatalFailure()) return "";
      if (beforeStart) beforeStart();
      return m_server->Start() == 0 ? "" : m_server->ListenFailure();
    });
  }

  std::unique_ptr<SocketClient> Connect() {
    auto client = std::make_unique<SocketClient>("127.0.0.1", m_port, kInet);
    EXPECT_EQ(client->IsConnected(), 1);
    return client;
  }

  // Sends the request and reads until the server closes the connection.
  std::string Exchange(const std::string& request) {
    auto client = Connect();
    EXPECT_EQ(client->Send(request.data(), static_cast<int>(request.size()), kWait),
              static_cast<int>(request.size()));
    return ReadToEnd(*client);
  }

  // `closedByPeer` tells an end of the stream from a read that timed out.
  static std::string ReadToEnd(SocketClient& client, bool* closedByPeer = nullptr) {
    std::string all;
    char buffer[4096];
    for (;;) {
      // An answer longer than the 4096-byte buffer arrives over several reads, so only a result of
      // zero or less ends the loop.
      const int got = client.Receive(buffer, sizeof buffer, kWait);
      if (got > 0) {
        all.append(buffer, static_cast<size_t>(got));
        continue;
      }
      // Every end other than the timeout code counts as closed by the peer, a receive error
      // included.
      if (closedByPeer != nullptr) *closedByPeer = got != static_cast<int>(kCommTimeout);
      return all;
    }
  }

  int m_port = -1;
  std::ostringstream m_printed;
  std::unique_ptr<ConnectionServer> m_server;
};

TEST_F(ConsoleServerTest, PrintsItsPortAndListensOnlyOnceStarted) {
  std::string printed;
  bool early = true;  // whether the port took a connection before the start
  Serve("", 0, {}, [&] {
    printed = m_printed.str();
    early = SocketClient("127.0.0.1", m_port, kInet).IsConnected() == 1;
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(printed, "Configuration server runs on port " + std::to_string(m_port) + "\n");
  EXPECT_FALSE(early);
  EXPECT_EQ(Connect()->IsConnected(), 1);
}

// The settings are their owner's alone; where the console listens is
// written for the launcher of any user, in the settings' own form.
TEST_F(ConsoleServerTest, WritesWhereItListensForTheLauncher) {
  const std::string path = m_folder.PathOf("qvrlbnconsole.conf");
  m_components = MakeTestComponents(0, m_files);
  Store().SetFileName(SettingsPath());
  Build("<listenaddress>127.0.0.1</listenaddress>", 0, path);
  char port[8];
  std::snprintf(port, sizeof port, "%x", static_cast<unsigned>(m_port));
  EXPECT_EQ(m_folder.Read("qvrlbnconsole.conf"),
            std::string("<root>\n    <configport>") + port +
                "</configport>\n    <listenaddress>127.0.0.1</listenaddress>\n</root>\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);

  m_server.reset();
  m_files.FailAll(FileOperation::kWrite, path, ENOSPC);
  m_printed.str("");
  Build("", 0, path);
  EXPECT_NE(m_printed.str().find("The console's address could not be written for "
                                 "console_launcher: "),
            std::string::npos)
      << m_printed.str();
}

TEST_F(ConsoleServerTest, ReadsEveryFileThroughTheComponentsFileSystem) {
  Serve("", 0);
  const std::string index = m_folder.Path() + "webguiroot/images/index.htm";
  const std::string notFound = m_folder.Path() + "HTML/fnf.html";
  m_files.ClearCalls();
  EXPECT_NE(Exchange("GET /index.htm HTTP/1.0\r\n\r\n").find("the start page"),
            std::string::npos);
  EXPECT_EQ(m_files.Calls(), std::vector<std::string>{"ReadAll " + index});

  // A file the components' file system cannot read is answered as missing.
  m_files.ClearCalls();
  m_files.FailAll(FileOperation::kRead, index, EACCES);
  const std::string answer = Exchange("GET /index.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 404 Resource not found\r\n", 0), 0u);
  EXPECT_NE(answer.find("page not found"), std::string::npos);
  EXPECT_EQ(m_files.Calls(), (std::vector<std::string>{"ReadAll " + index, "ReadAll " + notFound}));
}

TEST_F(ConsoleServerTest, AnswersFromTheProgramFolder) {
  Serve("", 2);
  struct Case {
    const char* request;
    const char* status;
    const char* body;  // a text the answer must contain
  };
  const Case cases[] = {
      {"GET /index.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "the start page"},
      {"GET /controllers.xsl HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "<xsl/>"},
      {"GET /missing.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Resource not found\r\n",
       "page not found"},
      {"GET /../qvrlbnsvr.conf.htm HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Resource not found\r\n",
       "page not found"},
      {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n", "method not allowed"},
      {"GET / HTTP/1.0\r\nHost: srv01:7402\r\n\r\n", "HTTP/1.0 200 OK\r\n",
       "<controller id=\"1\">"},
      {"GET /controllers.cgi HTTP/1.0\r\nHost: srv01:7402\r\n\r\n", "HTTP/1.0 200 OK\r\n",
       "<ip>srv01</ip>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << answer;
  }
}

TEST_F(ConsoleServerTest, PortChangeIsStoredInTheSettingsFile) {
  Serve("<controller1><httpport>1cfe</httpport></controller1>", 2);
  const std::string answer =
      Exchange("GET /controllers.cgi?controller_httpport_1=8080 HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("<httpport>8080</httpport>"), std::string::npos) << answer;
  EXPECT_NE(ReadFile(SettingsPath()).find("<httpport>1f90</httpport>"), std::string::npos)
      << ReadFile(SettingsPath());
}

// Linux routes all of 127.0.0.0/8 to the loopback interface: a console on
// every interface answers on 127.0.0.2 as well, one on 127.0.0.1 alone does
// not. An address that is not this host's leaves it on every interface.
TEST_F(ConsoleServerTest, ListensOnTheListenAddressOfTheSettings) {
  struct Case {
    const char* settings;
    bool onSecondLoopback;
    const char* notice;
  };
  const Case cases[] = {
      {"", true, nullptr},
      {"<listenaddress>127.0.0.1</listenaddress>", false, nullptr},
      {"<listenaddress>0.0.0.0</listenaddress>", true, nullptr},
      {"<listenaddress>192.0.2.1</listenaddress>", true,
       "Setting listenaddress \"192.0.2.1\" of /root is not an address of this host; the "
       "console listens on every interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::vector<std::string> notices;
    Serve(c.settings, 0, [&] {
      m_components = MakeTestComponents(0, m_files);
      Store().SetFileName(SettingsPath());
      notices.clear();
      Store().SetNoticeSink([&](const std::string& line) { notices.push_back(line); });
    });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Connect()->IsConnected(), 1);
    EXPECT_EQ(SocketClient("127.0.0.2", m_port, kInet).IsConnected() == 1, c.onSecondLoopback);
    m_server->Stop();
    m_server.reset();
    const std::vector<std::string> expected =
        c.notice ? std::vector<std::string>{c.notice} : std::vector<std::string>{};
    EXPECT_EQ(notices, expected);
  }
}

TEST_F(ConsoleServerTest, SilentConnectionIsEndedAfterTheIdleLimit) {
  Serve("<idletimeout>1</idletimeout>", 0);
  auto silent = Connect();
  // The server ends the connection without an answer, well within the
  // read's own bound (which would report a timeout instead).
  bool closed = false;
  EXPECT_EQ(ReadToEnd(*silent, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(Exchange("GET /index.htm HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

// The plain and the HTTPS server share one handler: the same pages on both
// ports, on the same listen address; the HTTPS port's line comes after the
// plain one's, after the certificate's.
TEST_F(ConsoleServerTest, TheHttpsPortServesTheSamePages) {
  WriteSettings("<listenaddress>127.0.0.1</listenaddress>");
  ConsoleServerSetup setup;
  setup.programFolder = m_folder.Path();
  setup.webRoot = m_folder.Path() + "webguiroot/";
  setup.controllerCount = [] { return 1u; };
  setup.certificateNames = [] { return ConsoleCertificate::HostNames{{"localhost"}, {}}; };
  m_components->Web().errorPageFolder = m_folder.Path();
  std::vector<std::unique_ptr<ConnectionServer>> servers;
  OnFreshPorts([&]() -> std::string {
    servers.clear();
    m_printed.str("");
    std::filesystem::remove(m_folder.PathOf("console.crt"));
    std::filesystem::remove(m_folder.PathOf("console.key"));
    setup.port = static_cast<uint16_t>(FreePort());
    setup.httpsPort = static_cast<uint16_t>(FreePort());
    servers = BuildConsoleServers(setup, *m_components, m_printed);
    EXPECT_EQ(servers.size(), 2u);
    for (auto& server : servers) {
      if (server->Start() != 0) return server->ListenFailure();
    }
    return "";
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(servers.size(), 2u);
  const int httpsPort = setup.httpsPort;
  const std::string printed = m_printed.str();
  const std::string plainLine = "Configuration server runs on port " + std::to_string(setup.port);
  const std::string httpsLine =
      "Configuration server (HTTPS) runs on port " + std::to_string(httpsPort) + "\n";
  EXPECT_EQ(printed.rfind(plainLine + "\nMade a self-signed certificate", 0), 0u) << printed;
  EXPECT_EQ(printed.substr(printed.size() - httpsLine.size()), httpsLine) << printed;

  TlsTestClient::Options verified;
  verified.trustedPem = m_folder.Read("console.crt");
  verified.expectedHost = "localhost";
  for (const char* target : {"/index.htm", "/controllers.cgi"}) {
    SCOPED_TRACE(target);
    TlsTestClient browser(httpsPort);
    ASSERT_TRUE(browser.Handshake(verified)) << browser.Failure();
    ASSERT_TRUE(browser.Write(std::string("GET ") + target + " HTTP/1.0\r\nHost: srv01\r\n\r\n"));
    const std::string answer = browser.ReadToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find(target[1] == 'i' ? "the start page" : "<ip>srv01</ip>"),
              std::string::npos);
  }
  EXPECT_NE(SocketClient("127.0.0.2", httpsPort, kInet).IsConnected(), 1);
  for (auto& server : servers) server->Stop();
}

TEST_F(ConsoleServerTest, WithoutAUsablePairOnlyPlainHttpRuns) {
  m_folder.Write("console.crt", "junk");
  ConsoleServerSetup setup;
  setup.port = static_cast<uint16_t>(FreePort());
  setup.httpsPort = static_cast<uint16_t>(FreePort());
  setup.programFolder = m_folder.Path();
  setup.webRoot = m_folder.Path() + "webguiroot/";
  setup.controllerCount = [] { return 0u; };
  auto servers = BuildConsoleServers(setup, *m_components, m_printed);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(m_printed.str(), "Configuration server runs on port " + std::to_string(setup.port) +
                                 "\nThe console has no HTTPS: " + m_folder.Path() +
                                 "console.key is missing beside " + m_folder.Path() +
                                 "console.crt\n");
}

}  // namespace
}  // namespace qv
