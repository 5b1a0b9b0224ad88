#include "net/tls_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace qv {
namespace {

// Plaintext SendMore may hold back: one TLS record's payload.
constexpr size_t kRecordBytes = 16384;
// Flush has no timeout of its own; the held bytes are few.
constexpr auto kFlushLimit = std::chrono::seconds(10);
// TLS's own writes during a receive after the handshake (rare: answers to
// the peer's key updates).
constexpr auto kOwnWriteLimit = std::chrono::seconds(10);
// The close alert and the answer to plain HTTP are sent without waiting
// (1 us) or with a short wait for a socket whose buffer is full.
constexpr int kNoWaitUs = 1;
constexpr int kPlainAnswerWaitUs = 1'000'000;
// At most this much of a plain request is read and dropped after the
// answer, so that closing the socket does not reset the connection before
// the client has read it.
constexpr int kPlainDrainBytes = 64 * 1024;

constexpr char kPlainHttpAnswer[] =
    "HTTP/1.0 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 48\r\n"
    "Connection: close\r\n"
    "\r\n"
    "This port speaks HTTPS: use an https:// address\n";
static_assert(sizeof "This port speaks HTTPS: use an https:// address\n" - 1 == 48);

// OpenSSL's reason for the failure at the head of this thread's queue.
std::string ReasonText(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "TLS error " + std::to_string(ERR_GET_REASON(code));
}

}  // namespace

// The BIO under the SSL object: the inner client's Receive and Send.
struct TlsClient::Bridge {
  static int Read(BIO* bio, char* buffer, size_t size, size_t* read) {
    auto* self = static_cast<TlsClient*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int chunk = static_cast<int>(std::min<size_t>(size, INT_MAX));
    const int timeout = self->InnerTimeout(false);
    const int count =
        timeout == 0 ? kCommTimeout : self->m_inner->Receive(buffer, chunk, timeout);
    if (count > 0) {
      self->m_bytesIn += count;
      *read = static_cast<size_t>(count);
      return 1;
    }
    self->m_innerFailure = count;
    // A timeout leaves OpenSSL's state as it was: the next call goes on.
    if (count == kCommTimeout) BIO_set_retry_read(bio);
    return 0;
  }

  static int Write(BIO* bio, const char* data, size_t length, size_t* written) {
    auto* self = static_cast<TlsClient*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const int chunk = static_cast<int>(std::min<size_t>(length, INT_MAX));
    const int timeout = self->InnerTimeout(true);
    int count = kCommTimeout;
    if (timeout != 0) {
      count = self->m_more ? self->m_inner->SendMore(data, chunk, timeout)
                           : self->m_inner->Send(data, chunk, timeout);
    }
    if (count == chunk) {
      *written = static_cast<size_t>(chunk);
      return 1;
    }
    // Part of a record may have gone out: the stream cannot go on.
    self->m_innerFailure = count;
    return 0;
  }

  static long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once for the process; OpenSSL keeps using it while any BIO lives.
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* made =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "console stream");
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

TlsClient::TlsClient(std::unique_ptr<CommClient> inner,
                     std::shared_ptr<const TlsServerContext> context,
                     std::chrono::milliseconds handshakeLimit)
    : m_inner(std::move(inner)),
      m_context(std::move(context)),
      m_handshakeDeadline(std::chrono::steady_clock::now() + handshakeLimit) {
  BIO_METHOD* method = Bridge::Method();
  m_ssl = method != nullptr ? SSL_new(m_context->Get()) : nullptr;
  BIO* bio = m_ssl != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    m_stage = Stage::kBroken;
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(m_ssl, bio, bio);
  SSL_set_accept_state(m_ssl);
}

TlsClient::~TlsClient() { SSL_free(m_ssl); }

void TlsClient::SetLogger(Logger* sink) {
  CommClient::SetLogger(sink);
  m_inner->SetLogger(sink);
}

int TlsClient::Peek(char* buffer, int size, int timeout_us) {
  return ReceiveWith(buffer, size, timeout_us, true);
}

int TlsClient::Receive(char* buffer, int size, int timeout_us) {
  return ReceiveWith(buffer, size, timeout_us, false);
}

int TlsClient::ReceiveWith(char* buffer, int size, int timeout_us, bool peek) {
  if (m_inner->IsConnected() == 0) return 0;
  std::lock_guard<std::mutex> hold(m_sslMutex);
  if (const int ready = Begin(timeout_us, false); ready != 1) return ready;
  if (size < 1) return kCommError;
  m_innerFailure = 0;
  size_t got = 0;
  const int done = peek ? SSL_peek_ex(m_ssl, buffer, static_cast<size_t>(size), &got)
                        : SSL_read_ex(m_ssl, buffer, static_cast<size_t>(size), &got);
  if (done == 1) return static_cast<int>(got);
  return FailureCode(SSL_get_error(m_ssl, done));
}

int TlsClient::Send(const char* data, int length, int timeout_us) {
  return SendWith(data, length, timeout_us, false);
}

int TlsClient::SendMore(const char* data, int length, int timeout_us) {
  return SendWith(data, length, timeout_us, true);
}

int TlsClient::SendWith(const char* data, int length, int timeout_us, bool more) {
  if (m_inner->IsConnected() == 0) return 0;
  if (length < 1) return -1;
  std::lock_guard<std::mutex> hold(m_sslMutex);
  if (const int ready = Begin(timeout_us, true); ready != 1) return ready;
  const auto size = static_cast<size_t>(length);
  if (m_held.size() + size <= kRecordBytes) {
    m_held.append(data, size);
    if (more) return length;
    const int sent = WriteHeld(false);
    return sent == 1 ? length : sent;
  }
  if (const int sent = WriteHeld(true); sent != 1) return sent;
  const int sent = WriteRecords(data, size, more);
  return sent == 1 ? length : sent;
}

void TlsClient::Flush() {
  if (m_inner->IsConnected() == 0) return;
  std::lock_guard<std::mutex> hold(m_sslMutex);
  if (m_stage != Stage::kOpen || m_held.empty()) return;
  m_writeForever = false;
  m_writeDeadline = std::chrono::steady_clock::now() + kFlushLimit;
  WriteHeld(false);
}

int TlsClient::IsConnected() { return m_inner->IsConnected(); }

int TlsClient::GetTimings(double* record) { return m_inner->GetTimings(record); }

int TlsClient::Shutdown() {
  {
    // A call in progress holds the lock and is about to be ended by the
    // socket's shutdown: the alert is then left out.
    std::unique_lock<std::mutex> idle(m_sslMutex, std::try_to_lock);
    if (idle.owns_lock()) SendCloseNotify();
  }
  return m_inner->Shutdown();
}

int TlsClient::Close() { return m_inner->Close(); }

int TlsClient::ReportBroken(int code) { return m_inner->ReportBroken(code); }

std::string TlsClient::Describe() { return m_inner->Describe(); }

std::string TlsClient::PeerAddress() { return m_inner->PeerAddress(); }

// 1 when the stream is open for the call that starts, else its result.
// The caller's timeout bounds what it waits for: the bytes it receives, or
// those it sends. TLS's own writes inside a receive (the handshake's
// messages, answers to the peer's TLS messages) get a limit of their own: a
// write cut short cannot be taken up again, so a short receive timeout must
// not end the stream.
int TlsClient::Begin(int timeout_us, bool sending) {
  // As the socket's: a negative timeout other than "forever" is an error.
  if (m_stage == Stage::kBroken || timeout_us < kTimeoutForever) return kCommError;
  const auto now = std::chrono::steady_clock::now();
  const bool forever = timeout_us < 0;
  const TimePoint deadline = forever ? now : now + std::chrono::microseconds(timeout_us);
  auto callLimits = [&] {
    m_forever = forever;
    m_deadline = deadline;
    m_writeForever = sending && forever;
    m_writeDeadline = sending ? deadline : now + kOwnWriteLimit;
  };
  callLimits();
  if (m_stage != Stage::kHandshake) return 1;
  if (const int shaken = Handshake(sending); shaken != 1) return shaken;
  // The rest of the call has the caller's time, not the handshake's.
  callLimits();
  return 1;
}

int TlsClient::Handshake(bool sending) {
  const bool callEndsFirst = !m_forever && m_deadline < m_handshakeDeadline;
  if (!callEndsFirst) {
    m_forever = false;
    m_deadline = m_handshakeDeadline;
  }
  if (!sending || m_writeForever || m_handshakeDeadline < m_writeDeadline) {
    m_writeForever = false;
    m_writeDeadline = m_handshakeDeadline;
  }
  m_innerFailure = 0;
  const int done = SSL_do_handshake(m_ssl);
  if (done == 1) {
    m_stage = Stage::kOpen;
    return 1;
  }
  const int error = SSL_get_error(m_ssl, done);
  const bool waiting = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  if (waiting && m_innerFailure == kCommTimeout && callEndsFirst &&
      std::chrono::steady_clock::now() < m_handshakeDeadline) {
    return kCommTimeout;
  }
  HandshakeFailed();
  return kCommError;
}

void TlsClient::HandshakeFailed() {
  m_stage = Stage::kBroken;
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  std::string cause;
  if (m_innerFailure == kCommTimeout) {
    cause = "it did not finish in time";
  } else if (code != 0 && ERR_GET_REASON(code) == SSL_R_HTTP_REQUEST) {
    cause = "the client spoke plain HTTP";
    AnswerPlainHttp();
  } else if (code != 0) {
    cause = ReasonText(code);
  } else if (m_bytesIn == 0) {
    return;  // connected and left without a word: a probe of the port
  } else {
    cause = "the client closed the connection";
  }
  Log(Logger::kInformation, "TLS handshake with %s failed: %s", m_inner->PeerAddress().c_str(),
      cause.c_str());
}

void TlsClient::AnswerPlainHttp() {
  m_inner->Send(kPlainHttpAnswer, static_cast<int>(sizeof kPlainHttpAnswer - 1),
                kPlainAnswerWaitUs);
  char sink[4096];
  for (int drained = 0; drained < kPlainDrainBytes;) {
    const int got = m_inner->Receive(sink, sizeof sink, kNoWaitUs);
    if (got < 1) break;
    drained += got;
  }
}

int TlsClient::WriteHeld(bool more) {
  if (m_held.empty()) return 1;
  const int sent = WriteRecords(m_held.data(), m_held.size(), more);
  m_held.clear();
  return sent;
}

int TlsClient::WriteRecords(const char* data, size_t length, bool more) {
  m_more = more;
  m_innerFailure = 0;
  size_t written = 0;
  if (SSL_write_ex(m_ssl, data, length, &written) == 1) return 1;
  // A write that stopped half-way cannot be taken up again with other bytes.
  m_stage = Stage::kBroken;
  ERR_clear_error();
  return m_innerFailure == kCommTimeout ? kCommTimeout : -1;
}

int TlsClient::FailureCode(int sslError) {
  const bool waiting = sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
  if (waiting && m_innerFailure == kCommTimeout) return kCommTimeout;
  // The peer's close alert, a broken stream or a TLS fault: the end.
  m_stage = Stage::kBroken;
  ERR_clear_error();
  return kCommError;
}

int TlsClient::InnerTimeout(bool write) const {
  if (m_closing) return kNoWaitUs;
  if (write ? m_writeForever : m_forever) return kTimeoutForever;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      (write ? m_writeDeadline : m_deadline) - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), INT_MAX));
}

void TlsClient::SendCloseNotify() {
  if (m_stage != Stage::kOpen || m_inner->IsConnected() == 0) return;
  m_stage = Stage::kBroken;  // nothing more goes either way after the alert
  m_closing = true;
  WriteHeld(false);
  SSL_shutdown(m_ssl);
  ERR_clear_error();
  m_closing = false;
}

}  // namespace qv
