#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The TLS settings that every connection of an HTTPS port shares: one
// certificate chain with its private key, TLS 1.2 and 1.3 only, for TLS 1.2
// only ECDHE key exchange with AEAD ciphers (AES-GCM, CHACHA20-POLY1305) in
// the server's order, no compression and no renegotiation (a client that
// asks for one gets an alert).
//
// Threading: not changed after Load; any number of connections may make
// their sessions from it at once (OpenSSL locks the context's shared parts,
// such as the session cache, itself).
class TlsServerContext {
 public:
  // Which of the two inputs a failed Load blames.
  enum class Fault { kCertificate, kKey, kPair };
  struct LoadError {
    Fault fault = Fault::kPair;
    std::string cause;
  };

  // From PEM text: `chainPem` holds the server's certificate first, then any
  // intermediate certificates; `keyPem` the certificate's private key
  // (unencrypted). Null, with the fault and its cause in `error`, when
  // either does not parse, OpenSSL refuses one of them (a weak key), or the
  // key does not belong to the certificate.
  static std::unique_ptr<TlsServerContext> Load(std::string_view chainPem, std::string_view keyPem,
                                                LoadError* error);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* Get() const { return m_context; }
  // The SHA-256 digest of the server's certificate (DER) as colon-separated
  // upper-case hex pairs, as browsers show it.
  std::string Sha256Fingerprint() const;
  // When the server's certificate stops being valid, as OpenSSL prints it
  // ("Apr  6 09:00:00 2029 GMT"), and whether that moment has passed.
  std::string NotAfterText() const;
  bool HasExpired() const;

 private:
  explicit TlsServerContext(SSL_CTX* context) : m_context(context) {}

  SSL_CTX* m_context;  // owned
};

}  // namespace qv
