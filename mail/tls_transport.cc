/*
 * Runs TLS over another SmtpTransport by giving OpenSSL a custom BIO whose callbacks call the
 * lower stream. Handshake builds the context, the SSL object and the BIO, and until it succeeds
 * Receive and Send return -1. Outgoing text passes through SSL_write_ex and leaves as records
 * through Bridge::Write; incoming records take the reverse path through Bridge::Read. BIO
 * callbacks have no timeout parameter, so each entry point stores its own in m_timeoutUs before
 * calling OpenSSL.
 */
#include "mail/tls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

namespace qv {
namespace {

constexpr int kCloseWaitUs = 1'000'000;  // for the close_notify alert

// Returns the oldest queued error and drops the rest. The Bridge callbacks queue nothing
// themselves, so an empty queue is how a lower stream that timed out or closed shows up here.
std::string LastErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection broke during the handshake";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Adds every certificate of a PEM bundle; the number added.
int AddTrusted(X509_STORE* store, const std::string& pem) {
  // The memory BIO reads `pem` in place without copying, so the string has to outlive `source`.
  std::unique_ptr<BIO, void (*)(BIO*)> source(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free_all);
  if (!source) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(source.get(), nullptr, nullptr, nullptr);
  // Parse errors left in the queue could later be reported by LastErrorText as the reason for a
  // failed handshake.
  ERR_clear_error();
  if (infos == nullptr) return 0;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // A bundle entry may hold only a key or a revocation list, hence the null test. The store
    // takes its own reference, so freeing the list below leaves the added certificates alive.
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return added;
}

}  // namespace

// Connects OpenSSL's BIO calls to m_lower. A callback that fails returns 0 with the retry flags
// cleared, which makes the failure final: the lower stream has already done the waiting, so there
// is nothing to call again for.
struct TlsTransport::Bridge {
  static int Write(BIO* bio, const char* data, size_t length, size_t* written) {
    auto* self = static_cast<TlsTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    // The lower stream counts in int. A longer write is cut to INT_MAX and reported as partial
    // through `*written`, and OpenSSL then offers the rest again.
    int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    if (chunk < 1 || self->m_lower.Send(data, chunk, self->m_timeoutUs) != chunk) return 0;
    *written = static_cast<size_t>(chunk);
    return 1;
  }

  static int Read(BIO* bio, char* buffer, size_t size, size_t* read) {
    auto* self = static_cast<TlsTransport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int count = chunk < 1 ? 0 : self->m_lower.Receive(buffer, chunk, self->m_timeoutUs);
    if (count < 1) return 0;
    *read = static_cast<size_t>(count);
    return 1;
  }

  // OpenSSL flushes during the handshake and takes 0 as failure. Write holds nothing back, so
  // there is nothing to do but report success.
  static long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static int Create(BIO* bio) {
    // A new BIO counts as uninitialised, and OpenSSL refuses to read or write through it until
    // this is set.
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once for the process; OpenSSL keeps using it while any BIO lives.
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp stream");
      if (made == nullptr) return made;
      BIO_meth_set_write_ex(made, Write);
      BIO_meth_set_read_ex(made, Read);
      BIO_meth_set_ctrl(made, Control);
      BIO_meth_set_create(made, Create);
      return made;
    }();
    return method;
  }
};

TlsTransport::TlsTransport(SmtpTransport& lower)
    : m_lower(lower), m_context(nullptr, SSL_CTX_free), m_ssl(nullptr, SSL_free) {}

TlsTransport::~TlsTransport() {
  // The close_notify alert travels through m_lower, which must still be alive here. A single
  // SSL_shutdown sends the alert without waiting for the peer's.
  if (m_isOpen) {
    m_timeoutUs = kCloseWaitUs;
    SSL_shutdown(m_ssl.get());
  }
  ERR_clear_error();
}

bool TlsTransport::Handshake(const std::string& serverName, const std::string& trustedPem,
                             int timeoutUs, std::string* failure, Check check,
                             std::string* unverified) {
  std::string ignored;
  std::string& notVerified = unverified != nullptr ? *unverified : ignored;
  notVerified.clear();
  const bool strict = check == Check::kStrict;
  m_timeoutUs = timeoutUs;
  m_context.reset(SSL_CTX_new(TLS_client_method()));
  BIO_METHOD* method = Bridge::Method();
  if (!m_context || method == nullptr) {
    *failure = LastErrorText();
    return false;
  }
  SSL_CTX_set_min_proto_version(m_context.get(), TLS1_2_VERSION);
  // Without SSL_VERIFY_PEER the chain and the name are checked all the same
  // and the verdict kept, but a failed check does not end the handshake.
  SSL_CTX_set_verify(m_context.get(), strict ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // With kStrict this returns before a byte is sent. With kOpportunistic the handshake goes on
  // with an empty store, and the reason noted here is kept in preference to the later verdict.
  if (AddTrusted(SSL_CTX_get_cert_store(m_context.get()), trustedPem) == 0) {
    if (strict) {
      *failure = "no trusted certificate could be read";
      return false;
    }
    notVerified = "no trusted certificate could be read";
  }
  m_ssl.reset(SSL_new(m_context.get()));
  BIO* bio = m_ssl ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    *failure = LastErrorText();
    return false;
  }
  // The callbacks get back to this object through the stored pointer, so it must not move while
  // m_ssl lives. SSL_set_bio then takes ownership of the BIO, which is freed with m_ssl.
  BIO_set_data(bio, this);
  SSL_set_bio(m_ssl.get(), bio, bio);
  // A dotted address is checked against the certificate's IP entries, a
  // name against its DNS names (and sent as the server name indication).
  X509_VERIFY_PARAM* param = SSL_get0_param(m_ssl.get());
  // Also serves as the test for an address: it fails for text that is not one, and the name branch
  // follows.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) {
    ERR_clear_error();
    // A certificate name of "*.example.org" can still match, but "mail*.example.org" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(m_ssl.get(), serverName.c_str()) != 1 ||
        SSL_set_tlsext_host_name(m_ssl.get(), serverName.c_str()) != 1) {
      *failure = LastErrorText();
      return false;
    }
  }
  if (SSL_connect(m_ssl.get()) != 1) {
    // The verdict comes first because it names the cause, such as an expired certificate, where
    // the queue would only say that verification failed.
    long verdict = SSL_get_verify_result(m_ssl.get());
    *failure = verdict != X509_V_OK ? X509_verify_cert_error_string(verdict) : LastErrorText();
    ERR_clear_error();
    return false;
  }
  m_isOpen = true;
  if (!strict && notVerified.empty()) {
    long verdict = SSL_get_verify_result(m_ssl.get());
    if (verdict != X509_V_OK) notVerified = X509_verify_cert_error_string(verdict);
  }
  return true;
}

std::string TlsTransport::SystemTrustFile() { return X509_get_default_cert_file(); }

int TlsTransport::Receive(char* buffer, int size, int timeoutUs) {
  if (!m_isOpen || size < 1) return -1;
  m_timeoutUs = timeoutUs;
  size_t count = 0;
  // Bytes already decrypted are returned without touching the lower stream. Otherwise one call may
  // read the lower stream several times, each wait bounded by `timeoutUs`.
  if (SSL_read_ex(m_ssl.get(), buffer, static_cast<size_t>(size), &count) != 1) {
    ERR_clear_error();
    return -1;
  }
  return static_cast<int>(count);
}

int TlsTransport::Send(const char* data, int length, int timeoutUs) {
  if (!m_isOpen || length < 1) return -1;
  m_timeoutUs = timeoutUs;
  size_t written = 0;
  // Partial writes are not enabled on m_ssl, so success means that all `length` bytes were taken,
  // as SmtpTransport::Send promises.
  if (SSL_write_ex(m_ssl.get(), data, static_cast<size_t>(length), &written) != 1) {
    ERR_clear_error();
    return -1;
  }
  return static_cast<int>(written);
}

}  // namespace qv
