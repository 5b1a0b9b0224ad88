/*
 * Runs a plain and a TLS connection server side by side, both echoing through one shared handler,
 * and drives them with test clients. The fixture starts the servers on ports of their own and
 * keeps raw pointers to the listeners, to ask for those ports, and a weak pointer to the handler,
 * to see when it is freed. The tests cover stalled handshakes and the handler's lifetime.
 */
#include "net/tls_comm_agent.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "net/connection_server.h"
#include "net/self_signed_certificate.h"
#include "net/shared_protocol_handler.h"
#include "net/socket_comm_agent.h"
#include "testing/tls_test_client.h"

namespace qv {
namespace {

constexpr int kWaitUs = 20 * 1000 * 1000;  // a generous bound, never reached

// Echoes what arrives until the connection ends; the send side waits.
class EchoHandler : public ProtocolHandler {
 public:
  void ServeReceive(CommClient* client, ClientSession* session) override {
    if (!AwaitRunning(*session)) return;
    char buffer[256];
    for (;;) {
      const int count = client->Receive(buffer, sizeof buffer, kTimeoutForever);
      // A count below 1 means no data came, and a short send means the echo was cut; both end this
      // side.
      if (count < 1 || client->Send(buffer, count, kWaitUs) != count) return;
    }
  }
  void ServeSend(CommClient*, ClientSession* session) override {
    if (!AwaitRunning(*session)) return;
    for (;;) {
      // Read before the state, so a signal raised between the state check and the wait already
      // differs from `seen` and is not slept through.
      const uint64_t seen = session->Signals();
      if (session->State() != SessionState::kRunning) return;
      session->WaitForSignal(seen);
    }
  }
  bool IsOwnProtocol(CommClient*) override { return true; }
};

std::shared_ptr<const TlsServerContext> TestContext(std::string* certificate) {
  std::string error;
  auto pair = SelfSignedCertificate::Make({"localhost"}, {0x7F000001u},
                                          SelfSignedCertificate::kValidity, &error);
  if (!pair) return nullptr;
  *certificate = pair->certificate;
  TlsServerContext::LoadError loadError;
  return TlsServerContext::Load(pair->certificate, pair->key, &loadError);
}

// Two servers, plain and TLS, that share one handler, as the console's do.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = TestContext(&m_certificate);
    ASSERT_NE(context, nullptr);
    auto handler = std::make_shared<EchoHandler>();
    // Weak, so the servers alone keep the handler alive once SetUp's local pointer is gone.
    m_handler = handler;
    auto plain = std::make_unique<SocketCommAgent>(0, false);
    // Taken before the move; the server owns the listener from then on, so the pointer is good
    // only while that server exists.
    m_plainPort = plain.get();
    auto secure = std::make_unique<SocketCommAgent>(0, false);
    m_tlsPort = secure.get();
    m_plain = std::make_unique<ConnectionServer>(
        std::move(plain), std::make_unique<SharedProtocolHandler>(handler), 0, 0, m_ids);
    m_tls = std::make_unique<ConnectionServer>(
        std::make_unique<TlsCommAgent>(std::move(secure), context),
        std::make_unique<SharedProtocolHandler>(handler), 0, 0, m_ids);
    m_plain->SetLogger(nullptr);
    m_tls->SetLogger(nullptr);
    ASSERT_EQ(m_plain->Start(), 0);
    ASSERT_EQ(m_tls->Start(), 0);
  }

  // A failed write gives an empty string, which matches none of the texts the tests expect back.
  std::string Echo(TlsTestClient& browser, const std::string& text) {
    if (!browser.Write(text)) return "";
    return browser.ReadSome();
  }

  TlsTestClient::Options Verified() const {
    TlsTestClient::Options options;
    options.trustedPem = m_certificate;
    options.expectedHost = "localhost";
    return options;
  }

  InstanceIdAllocator m_ids;
  std::string m_certificate;
  std::weak_ptr<ProtocolHandler> m_handler;
  SocketCommAgent* m_plainPort = nullptr;
  SocketCommAgent* m_tlsPort = nullptr;
  std::unique_ptr<ConnectionServer> m_plain;
  std::unique_ptr<ConnectionServer> m_tls;
};

// Clients that never finish their handshake hold their own connections
// only: the next client is accepted and served meanwhile, and stopping the
// server ends them.
TEST_F(TlsServerTest, SilentClientsDoNotHoldUpTheNextOne) {
  TlsTestClient silent(m_tlsPort->BoundPort());
  TlsTestClient halfway(m_tlsPort->BoundPort());
  // Three bytes of the five-byte TLS record header, so the server cannot finish reading even the
  // first record.
  ASSERT_TRUE(halfway.Write("\x16\x03\x01"));
  TlsTestClient browser(m_tlsPort->BoundPort());
  ASSERT_TRUE(browser.Handshake(Verified())) << browser.Failure();
  EXPECT_EQ(Echo(browser, "hello"), "hello");
  m_tls->Stop();
  // Read right after Stop, so all three connections must have ended by the time it returns.
  EXPECT_EQ(m_tls->ClientCount(), 0u);
  EXPECT_EQ(silent.ReadSome(), "");
}

TEST_F(TlsServerTest, BothServersServeThroughTheSharedHandlerUntilTheLastIsGone) {
  TlsTestClient plain(m_plainPort->BoundPort());
  EXPECT_TRUE(plain.Connected());
  EXPECT_EQ(Echo(plain, "plain"), "plain");
  TlsTestClient browser(m_tlsPort->BoundPort());
  ASSERT_TRUE(browser.Handshake(Verified())) << browser.Failure();
  EXPECT_EQ(Echo(browser, "secret"), "secret");

  m_plain->Stop();
  m_plain.reset();
  // The TLS server's share still holds the handler; only when that server goes too may the weak
  // pointer expire.
  EXPECT_FALSE(m_handler.expired());
  EXPECT_EQ(Echo(browser, "still"), "still");
  m_tls->Stop();
  m_tls.reset();
  EXPECT_TRUE(m_handler.expired());
}

}  // namespace
}  // namespace qv
