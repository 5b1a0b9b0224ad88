#include "net/tls_client.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "net/self_signed_certificate.h"
#include "net/socket_comm_agent.h"
#include "net/tls_comm_agent.h"
#include "testing/recording_logger.h"
#include "testing/tls_test_client.h"

namespace qv {
namespace {

constexpr int kWaitUs = 20 * 1000 * 1000;  // a generous bound, never reached
constexpr std::chrono::milliseconds kShortHandshakeLimit{300};

// The pair a server would make for itself, made once for every test.
const SelfSignedCertificate::Pem& TestPair() {
  static const SelfSignedCertificate::Pem pair = [] {
    std::string error;
    auto made = SelfSignedCertificate::Make({"localhost"}, {0x7F000001u},
                                            SelfSignedCertificate::kValidity, &error);
    return made ? *made : SelfSignedCertificate::Pem{};
  }();
  return pair;
}

TlsTestClient::Options Verified() {
  TlsTestClient::Options options;
  options.trustedPem = TestPair().certificate;
  options.expectedHost = "127.0.0.1";
  return options;
}

// A TLS listener on a loopback port; Accept hands out the server side.
class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override { StartListening(TlsClient::kHandshakeLimit); }

  void StartListening(std::chrono::milliseconds handshakeLimit) {
    TlsServerContext::LoadError error;
    std::shared_ptr<const TlsServerContext> context =
        TlsServerContext::Load(TestPair().certificate, TestPair().key, &error);
    ASSERT_NE(context, nullptr) << error.cause;
    auto plain = std::make_unique<SocketCommAgent>(0, false);
    m_plain = plain.get();
    m_listener = std::make_unique<TlsCommAgent>(std::move(plain), context, handshakeLimit);
    m_listener->SetLogger(&m_log);
    ASSERT_EQ(m_listener->Listen(), 0);
  }

  std::unique_ptr<CommClient> Accept() {
    std::unique_ptr<CommClient> client;
    EXPECT_EQ(m_listener->Accept(client), 0);
    return client;
  }

  int Port() const { return m_plain->BoundPort(); }

  // A browser that connects, shakes hands and sends `request`, on a thread.
  std::future<std::unique_ptr<TlsTestClient>> Browser(const std::string& request) {
    return std::async(std::launch::async, [this, request] {
      auto browser = std::make_unique<TlsTestClient>(Port());
      EXPECT_TRUE(browser->Handshake(Verified())) << browser->Failure();
      if (!request.empty()) {
        EXPECT_TRUE(browser->Write(request));
      }
      return browser;
    });
  }

  static std::string ReceiveSome(CommClient& client, int timeout_us = kWaitUs) {
    char buffer[4096];
    const int got = client.Receive(buffer, sizeof buffer, timeout_us);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

  RecordingLogger m_log;
  SocketCommAgent* m_plain = nullptr;
  std::unique_ptr<TlsCommAgent> m_listener;
};

TEST_F(TlsClientTest, CarriesBytesBothWaysAndSaysItIsEncrypted) {
  auto browser = Browser("GET / HTTP/1.0\r\n\r\n");
  auto server = Accept();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(ReceiveSome(*server), "GET / HTTP/1.0\r\n\r\n");
  auto client = browser.get();
  EXPECT_TRUE(server->IsEncrypted());
  EXPECT_EQ(server->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(server->Describe().rfind("Socket Client(127.0.0.1 : ", 0), 0u);

  // A head held back with SendMore goes out with the body's Send; a large
  // body spans many records.
  const std::string body(100000, 'x');
  EXPECT_EQ(server->SendMore("HTTP/1.0 200 OK\r\n\r\n", 19, kWaitUs), 19);
  EXPECT_EQ(server->Send(body.data(), static_cast<int>(body.size()), kWaitUs),
            static_cast<int>(body.size()));
  EXPECT_EQ(server->SendMore("tail", 4, kWaitUs), 4);
  server->Flush();
  std::string received;
  while (received.size() < 19 + body.size() + 4) {
    std::string part = client->ReadSome();
    if (part.empty()) break;
    received += part;
  }
  EXPECT_EQ(received, "HTTP/1.0 200 OK\r\n\r\n" + body + "tail");
  EXPECT_EQ(server->Send("", 0, kWaitUs), -1);
  EXPECT_EQ(server->Send("x", 1, -5), kCommError);
  char buffer[8];
  EXPECT_EQ(server->Receive(buffer, sizeof buffer, -2), kCommError);

  // The server's shutdown sends TLS's close alert before the stream ends.
  server->Shutdown();
  EXPECT_EQ(client->ReadSome(), "");
  EXPECT_TRUE(client->EndedCleanly()) << client->Failure();
  EXPECT_EQ(server->Close(), 0);
  EXPECT_EQ(server->Receive(nullptr, 0, kWaitUs), 0);
}

// The console's protocol test peeks at the first bytes: they must be the
// decrypted ones, and they stay for the next Receive.
TEST_F(TlsClientTest, PeekGivesDecryptedBytesThatStayQueued) {
  auto browser = Browser("POST /snmp.cgi HTTP/1.0\r\n\r\n");
  auto server = Accept();
  char head[4];
  EXPECT_EQ(server->Peek(head, sizeof head, kWaitUs), 4);
  EXPECT_EQ(std::string(head, 4), "POST");
  EXPECT_EQ(ReceiveSome(*server), "POST /snmp.cgi HTTP/1.0\r\n\r\n");
  browser.get();
}

// A receive whose own timeout ends first, during the handshake or after,
// returns a timeout, and the next one carries on where it stopped.
TEST_F(TlsClientTest, ATimedOutReceiveLeavesTheStreamUsable) {
  TlsTestClient browser(Port());
  auto server = Accept();
  EXPECT_EQ(server->Receive(nullptr, 0, 1000), kCommTimeout);  // no hello yet
  auto handshake = std::async(std::launch::async, [&] { return browser.Handshake(Verified()); });
  // Short receives carry the handshake on, each a timeout (nothing but the
  // handshake arrives), until the browser has finished its side.
  char buffer[64];
  do {
    EXPECT_EQ(server->Receive(buffer, sizeof buffer, 20 * 1000), kCommTimeout);
  } while (handshake.wait_for(std::chrono::seconds(0)) != std::future_status::ready);
  EXPECT_TRUE(handshake.get()) << browser.Failure();
  ASSERT_TRUE(browser.Write("late"));
  EXPECT_EQ(ReceiveSome(*server), "late");
}

// The handshake limit bounds the handshake only: a request that comes
// after it has passed is still received.
TEST_F(TlsClientTest, TheHandshakeLimitEndsWithTheHandshake) {
  StartListening(kShortHandshakeLimit);
  auto browser = std::async(std::launch::async, [this] {
    auto client = std::make_unique<TlsTestClient>(Port());
    EXPECT_TRUE(client->Handshake(Verified())) << client->Failure();
    std::this_thread::sleep_for(2 * kShortHandshakeLimit);
    EXPECT_TRUE(client->Write("late request"));
    return client;
  });
  auto server = Accept();
  EXPECT_EQ(ReceiveSome(*server), "late request");
  browser.get();
}

TEST_F(TlsClientTest, ASilentClientIsEndedAtTheHandshakeLimit) {
  StartListening(kShortHandshakeLimit);
  TlsTestClient silent(Port());
  ASSERT_TRUE(silent.Write("\x16"));  // the first byte of a hello, then nothing
  auto server = Accept();
  EXPECT_EQ(server->Receive(nullptr, 0, kTimeoutForever), kCommError);
  EXPECT_TRUE(m_log.Contains(Logger::kInformation,
                             "TLS handshake with 127.0.0.1 failed: it did not finish in time"));
  // A port probe that leaves without a word is not worth a line.
  const size_t lines = m_log.Entries().size();
  { TlsTestClient probe(Port()); }
  auto probed = Accept();
  EXPECT_EQ(probed->Receive(nullptr, 0, kTimeoutForever), kCommError);
  EXPECT_EQ(m_log.Entries().size(), lines);
}

// Blocked in the handshake (a client that says nothing) or in a read after
// it: a shutdown from another thread ends the call at once.
TEST_F(TlsClientTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
  for (bool handshakeDone : {false, true}) {
    SCOPED_TRACE(handshakeDone);
    auto browser = handshakeDone ? Browser("one") : std::async(std::launch::async, [this] {
      return std::make_unique<TlsTestClient>(Port());
    });
    auto server = Accept();
    if (handshakeDone) {
      EXPECT_EQ(ReceiveSome(*server), "one");
    }
    auto client = browser.get();
    auto blocked = std::async(std::launch::async, [&] {
      char buffer[64];
      return server->Receive(buffer, sizeof buffer, kTimeoutForever);
    });
    // Most often the receive is under way by now; should it start later, it
    // finds the connection shut down: either way it must end.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    server->Shutdown();
    EXPECT_LT(blocked.get(), 1);
  }
}

TEST_F(TlsClientTest, PlainHttpOnTheTlsPortGetsAPlainHint) {
  TlsTestClient plain(Port());
  ASSERT_TRUE(plain.Write("GET / HTTP/1.0\r\nHost: srv01\r\n\r\n"));
  auto server = Accept();
  EXPECT_EQ(server->Receive(nullptr, 0, kWaitUs), kCommError);
  server->Shutdown();
  const std::string answer = plain.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("use an https:// address"), std::string::npos) << answer;
  EXPECT_TRUE(m_log.Contains(Logger::kInformation,
                             "TLS handshake with 127.0.0.1 failed: the client spoke plain HTTP"));
}

// What a client may negotiate: TLS 1.2 or 1.3, with an AEAD cipher of the
// server's choosing, never an older version or a CBC suite, never
// compression.
TEST_F(TlsClientTest, OnlyTls12And13WithAeadCiphersAreAccepted) {
  struct Case {
    const char* name;
    int minVersion;
    int maxVersion;
    const char* ciphers;
    bool accepted;
  };
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, 0, nullptr, true},
      {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, nullptr, true},
      {"TLS 1.2 ChaCha20 only", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305",
       true},
      {"TLS 1.2 CBC only", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, "DEFAULT@SECLEVEL=0", false},
      {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "DEFAULT@SECLEVEL=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handshake = std::async(std::launch::async, [&] {
      TlsTestClient browser(Port());
      TlsTestClient::Options options = Verified();
      options.minVersion = c.minVersion;
      options.maxVersion = c.maxVersion;
      options.ciphers = c.ciphers;
      const bool done = browser.Handshake(options);
      std::string cipher = done ? SSL_get_cipher_name(browser.Ssl()) : "";
      const bool compressed = done && SSL_get_current_compression(browser.Ssl()) != nullptr;
      if (done) browser.Write("x");
      return std::make_tuple(done, cipher, compressed);
    });
    auto server = Accept();
    char byte;
    const int got = server->Receive(&byte, 1, kWaitUs);
    auto [done, cipher, compressed] = handshake.get();
    EXPECT_EQ(done, c.accepted);
    EXPECT_EQ(got == 1, c.accepted);
    EXPECT_FALSE(compressed);
    if (done) {
      EXPECT_TRUE(cipher.find("GCM") != std::string::npos ||
                  cipher.find("CHACHA20") != std::string::npos)
          << cipher;
    }
  }
}

// A TLS 1.2 client that asks to renegotiate is refused and the session
// goes on as it was.
TEST_F(TlsClientTest, RenegotiationIsRefused) {
  auto browser = std::async(std::launch::async, [this] {
    TlsTestClient client(Port());
    TlsTestClient::Options options = Verified();
    options.maxVersion = TLS1_2_VERSION;
    EXPECT_TRUE(client.Handshake(options));
    EXPECT_EQ(SSL_renegotiate(client.Ssl()), 1);
    const bool renegotiated = SSL_do_handshake(client.Ssl()) == 1 && client.Write("after");
    ERR_clear_error();
    return renegotiated;
  });
  auto server = Accept();
  // The server reads the hello of the renegotiation and refuses it.
  char buffer[64];
  const int got = server->Receive(buffer, sizeof buffer, kWaitUs);
  server->Shutdown();
  EXPECT_FALSE(browser.get());
  EXPECT_NE(got, 5);
}

}  // namespace
}  // namespace qv
