/*
 * Builds an OpenSSL server context from PEM text and answers questions about its certificate. Load
 * makes the context, sets the protocol rules, then installs the certificate chain and last the
 * key, since the key is checked against the certificate already in place. The helpers return false
 * at the first failure, having filled in the caller's error, and the half-built context is freed
 * on the way out. Failures also leave entries in OpenSSL's per-thread error queue, which the
 * helpers empty so that a later call does not report them as its own.
 */
#include "net/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

namespace qv {
namespace {

// TLS 1.2: forward secrecy and authenticated encryption only. TLS 1.3's
// own suites are all AEAD, so its default list stays.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Names this server's sessions in OpenSSL's cache, so that TLS 1.2 clients
// may resume them.
constexpr unsigned char kSessionContext[] = "qvrlbnsvr console";

// These deleters let unique_ptr release OpenSSL objects on early returns too.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The BIO reads `bytes` in place without copying, so the text must outlive it.
std::unique_ptr<BIO, BioFree> ReadOnlyBio(std::string_view bytes) {
  return std::unique_ptr<BIO, BioFree>(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// OpenSSL's reason for the last failure (the queue emptied), or `fallback`.
std::string OpenSslCause(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

// Returns false so that a caller can record the fault and leave in one statement; a null `error`
// just drops the details.
bool Fail(TlsServerContext::LoadError* error, TlsServerContext::Fault fault, std::string cause) {
  if (error != nullptr) *error = {fault, std::move(cause)};
  return false;
}

bool UseChain(SSL_CTX* context, std::string_view chainPem, TlsServerContext::LoadError* error) {
  using Fault = TlsServerContext::Fault;
  auto source = ReadOnlyBio(chainPem);
  std::unique_ptr<X509, X509Free> leaf(
      source ? PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) {
    ERR_clear_error();
    return Fail(error, Fault::kCertificate, "no PEM certificate in it");
  }
  // The context takes its own reference, so `leaf` still frees the one it holds.
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    return Fail(error, Fault::kCertificate, OpenSslCause("the certificate is refused"));
  }
  // Each read continues where the last one stopped. With a leaf and two intermediates, this loop
  // adds two certificates and its third read returns null, which may mean the end of the text or a
  // broken block; the error code checked below tells which.
  for (;;) {
    std::unique_ptr<X509, X509Free> next(
        PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    // The add1 form takes a reference of its own, so `next` may free its certificate at the end of
    // each turn.
    if (SSL_CTX_add1_chain_cert(context, next.get()) != 1) {
      return Fail(error, Fault::kCertificate, OpenSslCause("a chain certificate is refused"));
    }
  }
  // The end of the PEM text is reported as an error; anything else that
  // stopped the reading is one.
  unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return Fail(error, Fault::kCertificate, "a chain certificate does not parse");
  }
  return true;
}

// An encrypted key fails instead of asking for its passphrase on the
// terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Call this after UseChain: without a certificate in the context there is nothing to match the key
// against.
bool UseKey(SSL_CTX* context, std::string_view keyPem, TlsServerContext::LoadError* error) {
  using Fault = TlsServerContext::Fault;
  auto source = ReadOnlyBio(keyPem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      source ? PEM_read_bio_PrivateKey(source.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return Fail(error, Fault::kKey, "no unencrypted PEM private key in it");
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    // OpenSSL checks the pair here already when the certificate is set.
    const unsigned long code = ERR_peek_last_error();
    // The code was only peeked at, so for any other reason the queue still holds it for
    // OpenSslCause below.
    if (ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH ||
        ERR_GET_REASON(code) == X509_R_KEY_TYPE_MISMATCH) {
      ERR_clear_error();
      return Fail(error, Fault::kPair, "the key does not belong to the certificate");
    }
    return Fail(error, Fault::kKey, OpenSslCause("the key is refused"));
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return Fail(error, Fault::kPair, "the key does not belong to the certificate");
  }
  return true;
}

bool Configure(SSL_CTX* context) {
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Reads take what the socket holds, not one record header at a time.
  SSL_CTX_set_read_ahead(context, 1);
  // Each setter returns 1 on success, and the first that fails stops the chain. The session name
  // is passed without its terminating zero: 17 bytes of an 18-byte array, within OpenSSL's limit
  // of 32.
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, kTls12Ciphers) == 1 &&
         SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1) == 1;
}

}  // namespace

std::unique_ptr<TlsServerContext> TlsServerContext::Load(std::string_view chainPem,
                                                         std::string_view keyPem,
                                                         LoadError* error) {
  std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_server_method()));
  if (!context || !Configure(context.get())) {
    // Neither input has been read at this point, so the fault names neither one alone.
    Fail(error, Fault::kPair, OpenSslCause("OpenSSL cannot make a server context"));
    return nullptr;
  }
  if (!UseChain(context.get(), chainPem, error) || !UseKey(context.get(), keyPem, error)) {
    return nullptr;
  }
  // The constructor is private, which rules out make_unique; release hands the context to the new
  // object, whose destructor frees it.
  return std::unique_ptr<TlsServerContext>(new TlsServerContext(context.release()));
}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(m_context); }

std::string TlsServerContext::NotAfterText() const {
  X509* certificate = SSL_CTX_get0_certificate(m_context);
  BIO* text = BIO_new(BIO_s_mem());
  std::string printed;
  // Stays empty when there is no certificate or the date cannot be printed.
  if (certificate != nullptr && text != nullptr &&
      ASN1_TIME_print(text, X509_get0_notAfter(certificate)) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(text, &data);
    // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
    if (length > 0) printed.assign(data, static_cast<size_t>(length));
  }
  BIO_free(text);
  return printed;
}

bool TlsServerContext::HasExpired() const {
  X509* certificate = SSL_CTX_get0_certificate(m_context);
  // The comparison is negative when the date has passed, positive when it lies ahead and 0 when it
  // cannot be read, so an unreadable date does not count as expired.
  return certificate != nullptr && X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0;
}

std::string TlsServerContext::Sha256Fingerprint() const {
  X509* certificate = SSL_CTX_get0_certificate(m_context);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == nullptr ||
      X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
    return "";
  }
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Two hex digits and the terminating zero. Bytes 0A and FF become "0A:FF"; the 32 bytes of a
    // SHA-256 digest give 64 digits and 31 colons, 95 characters.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    if (i != 0) text += ':';
    text += pair;
  }
  return text;
}

}  // namespace qv
