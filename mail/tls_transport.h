#pragma once

#include <memory>
#include <string>

#include "mail/smtp_transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qv {

// TLS (OpenSSL's libssl) over another SmtpTransport: the bytes of the TLS
// records travel through the lower transport, so every socket call stays
// where the plain stream makes it.
//
// Threading: the session's thread only.
class TlsTransport : public SmtpTransport {
 public:
  // `lower` must outlive this object.
  explicit TlsTransport(SmtpTransport& lower);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // How a failed check of the server's certificate ends the handshake.
  enum class Check {
    kStrict,         // the handshake fails
    kOpportunistic,  // the stream is encrypted all the same; `*unverified` says why
  };

  // Runs the client handshake (TLS 1.2 or later), checking the server's
  // certificate chain against the PEM certificates of `trustedPem` and its
  // name (or address, for a dotted address) against `serverName`. False with
  // the reason in `*failure` when the handshake fails, or (kStrict) the
  // check. With kOpportunistic a failed check leaves its reason in
  // `*unverified` (empty when the check passed) and the stream encrypted.
  bool Handshake(const std::string& serverName, const std::string& trustedPem, int timeoutUs,
                 std::string* failure, Check check = Check::kStrict,
                 std::string* unverified = nullptr);

  // The file of the system's trusted certificates that OpenSSL names.
  static std::string SystemTrustFile();

  int Receive(char* buffer, int size, int timeoutUs) override;
  int Send(const char* data, int length, int timeoutUs) override;

 private:
  struct Bridge;  // the BIO callbacks

  SmtpTransport& m_lower;
  int m_timeoutUs = 0;  // the wait the BIO callbacks give the lower stream
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> m_context;
  std::unique_ptr<SSL, void (*)(SSL*)> m_ssl;
  bool m_isOpen = false;
};

}  // namespace qv
