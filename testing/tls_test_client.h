#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv {

// For tests: a blocking TCP client of 127.0.0.1 that may speak TLS as a
// browser would, verifying the server's certificate against the one it is
// told to trust and the name or address it asks for. Every read waits at
// most `waitSeconds` (a test's generous bound, never a measurement) for
// the first bytes to come. On the platform's socket calls, so that it runs
// wherever the tests do.
//
// Threading: one thread.
class TlsTestClient {
 public:
  struct Options {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = 0;         // 0: the highest
    const char* ciphers = nullptr;  // TLS 1.2 list; null: OpenSSL's
    std::string trustedPem;     // empty: no verification
    std::string expectedHost;   // a DNS name or an IPv4 address
  };

  explicit TlsTestClient(int port, int waitSeconds = 20) : m_waitUs(waitSeconds * 1000000) {
    constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
    m_connected = m_api.OpenStream(false, &m_socket) == 0 &&
                  m_api.Connect(m_socket.Get(), kFamilyIPv4, kLoopback,
                                static_cast<uint16_t>(port)) == 0;
  }
  ~TlsTestClient() {
    SSL_free(m_ssl);
    SSL_CTX_free(m_context);
  }
  TlsTestClient(const TlsTestClient&) = delete;
  TlsTestClient& operator=(const TlsTestClient&) = delete;

  bool Connected() const { return m_connected; }

  // True when the handshake succeeded (and the certificate verified, when
  // asked for); the failure's OpenSSL text otherwise in Failure().
  bool Handshake(const Options& options) {
    m_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(m_context, options.minVersion);
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(m_context, options.maxVersion);
    if (options.ciphers != nullptr) SSL_CTX_set_cipher_list(m_context, options.ciphers);
    if (!options.trustedPem.empty()) {
      BIO* source = BIO_new_mem_buf(options.trustedPem.data(),
                                    static_cast<int>(options.trustedPem.size()));
      X509* trusted = PEM_read_bio_X509(source, nullptr, nullptr, nullptr);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(m_context), trusted);
      X509_free(trusted);
      BIO_free(source);
      SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    }
    m_ssl = SSL_new(m_context);
    SSL_set_fd(m_ssl, m_socket.Get());
    X509_VERIFY_PARAM* check = SSL_get0_param(m_ssl);
    if (!options.expectedHost.empty() &&
        X509_VERIFY_PARAM_set1_ip_asc(check, options.expectedHost.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(check, options.expectedHost.c_str(), 0);
    }
    if (SSL_connect(m_ssl) == 1) return true;
    RecordFailure();
    return false;
  }

  bool Write(const std::string& text) {
    if (m_ssl == nullptr) {
      return m_api.Send(m_socket.Get(), text.data(), static_cast<int>(text.size())) ==
             static_cast<long>(text.size());
    }
    size_t written = 0;
    return SSL_write_ex(m_ssl, text.data(), text.size(), &written) == 1;
  }

  // Up to `size` bytes as they arrive; empty at the end of the stream (or
  // after a failure, then Failure() says which).
  std::string ReadSome(size_t size = 16384) {
    std::string buffer(size, '\0');
    if (m_ssl == nullptr) {
      const bool ready = m_api.WaitReadable(m_socket.Get(), m_waitUs) == SocketWait::kReady;
      const long got =
          ready ? m_api.Receive(m_socket.Get(), buffer.data(), static_cast<int>(size), false) : 0;
      buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
      return buffer;
    }
    size_t got = 0;
    if (SSL_pending(m_ssl) == 0 &&
        m_api.WaitReadable(m_socket.Get(), m_waitUs) != SocketWait::kReady) {
      m_failure = "nothing came in time";
      return std::string();
    }
    if (SSL_read_ex(m_ssl, buffer.data(), size, &got) != 1) {
      m_cleanEnd = SSL_get_error(m_ssl, 0) == SSL_ERROR_ZERO_RETURN;
      RecordFailure();
      got = 0;
    }
    buffer.resize(got);
    return buffer;
  }

  // Everything until the end of the stream.
  std::string ReadToEnd() {
    std::string all;
    for (std::string part = ReadSome(); !part.empty(); part = ReadSome()) all += part;
    return all;
  }

  // The client's close alert (TLS) or its end of the stream.
  void CloseOwnSide() {
    if (m_ssl != nullptr) SSL_shutdown(m_ssl);
    m_api.Shutdown(m_socket.Get());
  }

  SSL* Ssl() const { return m_ssl; }
  // True when the last read ended at the server's close alert.
  bool EndedCleanly() const { return m_cleanEnd; }
  const std::string& Failure() const { return m_failure; }

 private:
  void RecordFailure() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    m_failure = reason != nullptr ? reason : "the connection ended";
  }

  SocketApi& m_api = SocketApi::System();
  const int m_waitUs;
  UniqueFd m_socket;
  bool m_connected = false;
  SSL_CTX* m_context = nullptr;
  SSL* m_ssl = nullptr;
  bool m_cleanEnd = false;
  std::string m_failure;
};

}  // namespace qv
