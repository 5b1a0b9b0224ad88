/*
 * Runs ConsoleServers against real loopback sockets and checks three things after a reload: the
 * lines printed, the settings left in the store, and which ports still answer. A case first calls
 * Start, which writes the settings file and builds the servers. Its Reload then rewrites that
 * file, has the store read it, and lets the servers compare the store with what they serve.
 * Because the printed text is cleared before each reload, an expected empty string means that the
 * reload found nothing to change.
 */
#include "service/console_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "console/config_store.h"
#include "net/self_signed_certificate.h"
#include "net/socket_client.h"
#include "net/socket_comm_agent.h"
#include "testing/listen_port.h"
#include "testing/temp_folder.h"
#include "testing/test_components.h"
#include "testing/tls_test_client.h"

namespace qv {
namespace {

constexpr int kInet = 2;                 // AF_INET
constexpr int kWait = 20 * 1000 * 1000;  // generous bound for one reply, us

uint16_t FreePort() { return static_cast<uint16_t>(testing_support::FreeListenPort()); }

// Tells only whether something accepts a connection on the port; nothing is sent, and the
// connection ends with the temporary client.
bool Answers(const char* host, uint16_t port) {
  return SocketClient(host, port, kInet).IsConnected() == 1;
}

// Reads until the server closes the connection.
std::string ReadToEnd(SocketClient& client) {
  std::string all;
  char buffer[4096];
  // A result of zero or below ends the loop, so a failed receive also returns whatever arrived
  // before it.
  for (int got; (got = client.Receive(buffer, sizeof buffer, kWait)) > 0;) {
    all.append(buffer, static_cast<size_t>(got));
  }
  return all;
}

// The request asks for no Keep-Alive, so the server closes after its HTTP/1.0 reply; that close is
// what ends ReadToEnd.
std::string Get(uint16_t port) {
  SocketClient client("127.0.0.1", port, kInet);
  const std::string request = "GET /index.htm HTTP/1.0\r\n\r\n";
  client.Send(request.data(), static_cast<int>(request.size()), kWait);
  return ReadToEnd(client);
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsOk(const std::string& answer) { return answer.rfind("HTTP/1.0 200 OK\r\n", 0) == 0; }

// The console's servers on real loopback ports, over a settings file that
// each case rewrites before the reload; the tunnels' use of ports is the
// test's.
class ConsoleServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder.Write("webguiroot/images/index.htm", "the start page");
    Store().SetFileName(m_folder.Path() + "qvrlbnsvr.conf");
  }

  ConfigStore& Store() { return m_components->Store(); }

  // Both ports are written in hexadecimal, the form the settings use: port 8080 becomes 1f90.
  // Further elements go in through `more`, inside the root element.
  std::string Settings(uint16_t port, uint16_t httpsPort, const std::string& more = "") {
    return "<?xml version=\"1.0\" ?>\n<root><configport>" + Hex(port) +
           "</configport><consolehttpsport>" + Hex(httpsPort) + "</consolehttpsport>" + more +
           "</root>\n";
  }
  static std::string Hex(uint16_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
  }

  // The ports are given twice, in the file and in the setup, and must agree; otherwise the first
  // reload would already see a move. The lines printed by the start are dropped at the end.
  void Start(uint16_t port, uint16_t httpsPort, const std::string& more = "") {
    m_folder.Write("qvrlbnsvr.conf", Settings(port, httpsPort, more));
    ConsoleServerSetup setup;
    setup.port = port;
    setup.httpsPort = httpsPort;
    setup.programFolder = m_folder.Path();
    setup.webRoot = m_folder.Path() + "webguiroot/";
    setup.controllerCount = [] { return 0u; };
    setup.certificateNames = [] { return ConsoleCertificate::HostNames{{"localhost"}, {}}; };
    m_servers = std::make_unique<ConsoleServers>(setup, *m_components, m_printed);
    m_servers->Start();
    m_printed.str("");
  }

  // Rewrites the settings and reloads them: the lines printed.
  std::string Reload(const std::string& settings) {
    m_folder.Write("qvrlbnsvr.conf", settings);
    std::string cause;
    // The store has to take in the new file first, since the servers' reload works from the store
    // and is not given the text.
    EXPECT_TRUE(Store().Reload(&cause)) << cause;
    m_printed.str("");
    // Stands in for the tunnels: one port is reported as held, with a sentence that must reappear
    // as the cause in the printed line.
    m_servers->Reload([this](uint16_t port) {
      return port == m_tunnelPort ? "Port " + std::to_string(port) + " is a tunnel's." : "";
    });
    return m_printed.str();
  }

  // Reads the store and not the file, which shows whether a refused setting was put back; ports
  // come back as hexadecimal text.
  std::string Stored(const char* name) {
    char text[64] = {};
    Store().GetString("/root", name, text, sizeof text);
    return text;
  }

  TempFolder m_folder;
  std::unique_ptr<ServiceComponents> m_components = MakeTestComponents(0);
  std::ostringstream m_printed;
  // Declared after the components and the output stream, to which the servers keep references, so
  // that it is destroyed before them.
  std::unique_ptr<ConsoleServers> m_servers;
  uint16_t m_tunnelPort = 0;
};

// A move opens the new port and closes the old one; a connection the old
// port took before goes on: its next request is answered.
TEST_F(ConsoleServersTest, AChangedPortListensAtOnceAndTheOldOnesConnectionsGoOn) {
  const uint16_t first = FreePort();
  Start(first, 0);
  // Opened before the move, so this connection belongs to the listener that is about to be closed.
  SocketClient running("127.0.0.1", first, kInet);
  ASSERT_EQ(running.IsConnected(), 1);
  // An HTTP/1.0 connection stays open after a reply only when Keep-Alive is asked for; without it
  // there would be nothing left to survive the move.
  const std::string keptAlive = "GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  ASSERT_EQ(running.Send(keptAlive.data(), static_cast<int>(keptAlive.size()), kWait),
            static_cast<int>(keptAlive.size()));
  std::string answer;
  char buffer[4096];
  // Reads up to the page's text instead of to the end, because the server keeps this connection
  // open and ReadToEnd would wait for a close.
  while (answer.find("the start page") == std::string::npos) {
    const int got = running.Receive(buffer, sizeof buffer, kWait);
    ASSERT_GT(got, 0) << answer;
    answer.append(buffer, static_cast<size_t>(got));
  }
  const uint16_t moved = FreePort();
  EXPECT_EQ(Reload(Settings(moved, 0)), "The console now serves port " + std::to_string(moved) +
                                            " (it served port " + std::to_string(first) + ")\n");
  EXPECT_EQ(m_servers->Port(), moved);
  EXPECT_TRUE(IsOk(Get(moved)));
  EXPECT_FALSE(Answers("127.0.0.1", first));
  // No Keep-Alive this time: the server closes after this reply, and ReadToEnd can return.
  const std::string last = "GET /index.htm HTTP/1.0\r\n\r\n";
  ASSERT_EQ(running.Send(last.data(), static_cast<int>(last.size()), kWait),
            static_cast<int>(last.size()));
  const std::string next = ReadToEnd(running);
  EXPECT_NE(next.find("200 OK\r\n"), std::string::npos) << next;
  EXPECT_NE(next.find("the start page"), std::string::npos) << next;
  // Nothing changed: nothing printed, nothing moved.
  EXPECT_EQ(Reload(Settings(moved, 0)), "");
}

// A port that cannot be served leaves the console where it is and the
// setting as it was, with the cause.
TEST_F(ConsoleServersTest, APortThatCannotBeServedIsPutBackWithTheCause) {
  // Occupies a port on every interface for the whole test, so the console's own attempt to listen
  // there fails.
  SocketCommAgent holder(FreePort(), SocketCommAgent::kEveryInterface);
  holder.SetLogger(nullptr);
  ASSERT_EQ(holder.Listen(), 0);
  const uint16_t held = static_cast<uint16_t>(holder.BoundPort());
  const uint16_t first = FreePort();
  const uint16_t https = FreePort();
  // Nothing listens on this port; the refusal comes from the callback in Reload alone.
  m_tunnelPort = FreePort();
  Start(first, https);
  // The system's own text for a port in use differs between systems.
  struct Case {
    uint16_t port;
    std::string causeStart;
  };
  // One case for each source of refusal: the system, the tunnels and the console's own HTTPS
  // listener. The first text stops before the system's wording, while the other two run to the end
  // of the line.
  const Case cases[] = {
      {held, "bind error on port " + std::to_string(held) + ": "},
      {m_tunnelPort, "Port " + std::to_string(m_tunnelPort) + " is a tunnel's.\n"},
      {https, "Port " + std::to_string(https) + " is already used by the HTTPS console.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // The HTTPS port stays the same in every case, so the plain port's refusal is the one line to
    // expect.
    const std::string printed = Reload(Settings(c.port, https));
    EXPECT_EQ(printed.rfind("The console keeps port " + std::to_string(first) + ": " +
                                c.causeStart,
                            0),
              0u)
        << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    // With the old port back in the store and still served, the next case starts from the same
    // state.
    EXPECT_EQ(Stored("configport"), Hex(first));
    EXPECT_TRUE(IsOk(Get(first)));
  }
}

// Linux routes all of 127.0.0.0/8 to the loopback interface: a console on
// every interface answers on 127.0.0.2 as well, one on 127.0.0.1 alone does
// not. On its own port the new address cannot listen beside the old one,
// so the old one steps aside first.
TEST_F(ConsoleServersTest, AChangedListenAddressMovesTheConsoleOnItsPort) {
  const uint16_t port = FreePort();
  Start(port, 0);
  ASSERT_TRUE(Answers("127.0.0.2", port));
  const std::string own = "<listenaddress>127.0.0.1</listenaddress>";
  // The port is the same on both sides of the line; an address is named only for a listener bound
  // to a single one.
  EXPECT_EQ(Reload(Settings(port, 0, own)), "The console now serves 127.0.0.1 port " +
                                                std::to_string(port) + " (it served port " +
                                                std::to_string(port) + ")\n");
  EXPECT_TRUE(IsOk(Get(port)));
  EXPECT_FALSE(Answers("127.0.0.2", port));
  // An address that is not this host's is no move: it is put back.
  EXPECT_EQ(Reload(Settings(port, 0, "<listenaddress>192.0.2.1</listenaddress>")),
            "The console keeps 127.0.0.1 port " + std::to_string(port) +
                ": Setting listenaddress \"192.0.2.1\" of /root is not an address of this "
                "host\n");
  EXPECT_EQ(Stored("listenaddress"), "127.0.0.1");
  EXPECT_TRUE(IsOk(Get(port)));
  EXPECT_EQ(Reload(Settings(port, 0)), "The console now serves port " + std::to_string(port) +
                                           " (it served 127.0.0.1 port " +
                                           std::to_string(port) + ")\n");
  EXPECT_TRUE(Answers("127.0.0.2", port));
}

// The limit is hexadecimal seconds: 3c is 3 * 16 + 12 = 60. Reloading the same value a second time
// prints nothing, because the limit in use already matches.
TEST_F(ConsoleServersTest, AChangedIdleLimitIsOneLine) {
  const uint16_t port = FreePort();
  Start(port, 0);
  EXPECT_EQ(Reload(Settings(port, 0, "<idletimeout>3c</idletimeout>")),
            "The console now closes connections idle for 60 s (it closed them after 30 s)\n");
  EXPECT_EQ(Reload(Settings(port, 0, "<idletimeout>3c</idletimeout>")), "");
}

// The pair is read again at each reload: new handshakes get a new one, a
// pair that cannot be used leaves the one served.
TEST_F(ConsoleServersTest, TheHttpsPortMovesAndTakesANewCertificate) {
  const uint16_t port = FreePort();
  uint16_t https = FreePort();
  Start(port, https);
  // The test has written no certificate so far; the one read here came into the empty folder with
  // the start.
  const std::string first = m_folder.Read("console.crt");
  // Trusts just the certificate passed in and expects the name localhost, so success shows which
  // certificate the server presents.
  auto handshakes = [&](uint16_t on, const std::string& trusted) {
    TlsTestClient::Options verified;
    verified.trustedPem = trusted;
    verified.expectedHost = "localhost";
    TlsTestClient browser(on);
    return browser.Handshake(verified);
  };
  ASSERT_TRUE(handshakes(https, first));
  // The files are read again, but an unchanged pair is not a new one and gets no line.
  EXPECT_EQ(Reload(Settings(port, https)), "");

  // Made for the same host name, so the handshakes below differ only in which certificate is
  // trusted.
  auto made = SelfSignedCertificate::Make({"localhost"}, {}, SelfSignedCertificate::kValidity,
                                          nullptr);
  ASSERT_TRUE(made);
  m_folder.Write("console.crt", made->certificate);
  m_folder.Write("console.key", made->key);
  const std::string printed = Reload(Settings(port, https));
  EXPECT_EQ(printed.rfind("The HTTPS console now uses the certificate with SHA-256 fingerprint ",
                          0),
            0u)
      << printed;
  EXPECT_TRUE(handshakes(https, made->certificate));
  // Trusting the earlier certificate must fail now; otherwise the listener would still be
  // presenting it.
  EXPECT_FALSE(handshakes(https, first));

  // Only the key is spoiled. The certificate file still matches the one served, yet the pair as a
  // whole cannot be used, and the line names the key file.
  m_folder.Write("console.key", "junk");
  EXPECT_EQ(Reload(Settings(port, https)).rfind("The HTTPS console keeps its certificate: " +
                                                    m_folder.Path() + "console.key",
                                                0),
            0u);
  EXPECT_TRUE(handshakes(https, made->certificate));
  // Restores the pair, so that the reloads below print the line about the port and no certificate
  // line.
  m_folder.Write("console.key", made->key);

  const uint16_t moved = FreePort();
  EXPECT_EQ(Reload(Settings(port, moved)), "The HTTPS console now serves port " +
                                               std::to_string(moved) + " (it served port " +
                                               std::to_string(https) + ")\n");
  EXPECT_TRUE(handshakes(moved, made->certificate));
  EXPECT_FALSE(Answers("127.0.0.1", https));
  // The reverse of the clash tested for the plain port: here HTTPS asks for the port the console
  // itself holds, and stays on `moved`.
  EXPECT_EQ(Reload(Settings(port, port)), "The HTTPS console keeps port " +
                                              std::to_string(moved) + ": Port " +
                                              std::to_string(port) +
                                              " is already used by the console.\n");
  EXPECT_EQ(Stored("consolehttpsport"), Hex(moved));
  // Port 0 turns HTTPS off: the listener closes, and HttpsPort reports 0 as well.
  EXPECT_EQ(Reload(Settings(port, 0)),
            "The HTTPS console is off (it served port " + std::to_string(moved) + ")\n");
  EXPECT_FALSE(Answers("127.0.0.1", moved));
  EXPECT_EQ(m_servers->HttpsPort(), 0);
}

}  // namespace
}  // namespace qv
