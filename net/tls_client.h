#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "net/comm_client.h"
#include "net/tls_server_context.h"

namespace qv {

// The server side of TLS over an accepted connection: Peek, Receive and
// Send move decrypted bytes, and the encrypted ones travel through the
// inner client's own Receive and Send (with what is left of the caller's
// timeout), so its socket handling stays the only one. TLS's own messages
// that a receive has to send (the handshake's, answers to the peer's) are
// not bound by that receive's timeout but by the handshake limit (10 s
// after the handshake): a write cut short would end the stream.
//
// The handshake runs inside the first Peek, Receive or Send, on the thread
// that calls it (the connection's receive thread), never on the accept
// thread: a silent or slow client holds only its own connection. It must
// finish within the handshake limit counted from construction (the
// accept); a call whose own timeout ends first returns kCommTimeout and the
// next call goes on with it. A handshake that fails or runs out of time
// ends the connection (kCommError), with one information line naming the
// peer and the cause (not for a peer that closed without sending a byte,
// such as a port probe). A client that speaks plain HTTP to the port gets a
// short plain-text 400 answer that says to use https://.
//
// SendMore holds the bytes back (up to one TLS record's worth), so that a
// response's head and body go out as one record with the next Send or
// Flush.
//
// Threading: OpenSSL's connection object is not safe for concurrent use,
// so Peek, Receive, Send, SendMore and Flush hold `m_sslMutex` throughout
// (the console calls them only on its receive thread; another thread would
// wait). Shutdown may come from any thread at any time: it sends TLS's
// close alert only when no other call is in progress (try-lock, never
// waiting) and then shuts the inner client's socket down, which makes a
// blocked call return. Close and destruction come after every other call
// has returned (the connection server frees a connection only after both
// its sides have finished).
class TlsClient : public CommClient {
 public:
  static constexpr std::chrono::milliseconds kHandshakeLimit{10000};

  TlsClient(std::unique_ptr<CommClient> inner, std::shared_ptr<const TlsServerContext> context,
            std::chrono::milliseconds handshakeLimit = kHandshakeLimit);
  ~TlsClient() override;

  void SetLogger(Logger* sink) override;
  int Peek(char* buffer, int size, int timeout_us) override;
  int Receive(char* buffer, int size, int timeout_us) override;
  int Send(const char* data, int length, int timeout_us) override;
  int SendMore(const char* data, int length, int timeout_us) override;
  void Flush() override;
  int IsConnected() override;
  int GetTimings(double* record) override;
  int Shutdown() override;
  int Close() override;
  int ReportBroken(int code) override;
  std::string Describe() override;
  std::string PeerAddress() override;
  bool IsEncrypted() override { return true; }

 private:
  struct Bridge;
  enum class Stage { kHandshake, kOpen, kBroken };
  using TimePoint = std::chrono::steady_clock::time_point;

  int ReceiveWith(char* buffer, int size, int timeout_us, bool peek);
  int SendWith(const char* data, int length, int timeout_us, bool more);
  // Each of these runs under m_sslMutex.
  int Begin(int timeout_us, bool sending);
  int Handshake(bool sending);
  void HandshakeFailed();
  void AnswerPlainHttp();
  int WriteHeld(bool more);
  int WriteRecords(const char* data, size_t length, bool more);
  int FailureCode(int sslError);
  // What is left of the limit for the inner client's receive or send.
  int InnerTimeout(bool write) const;
  void SendCloseNotify();

  const std::unique_ptr<CommClient> m_inner;
  const std::shared_ptr<const TlsServerContext> m_context;
  const TimePoint m_handshakeDeadline;

  std::mutex m_sslMutex;
  // Everything below is guarded by m_sslMutex.
  SSL* m_ssl = nullptr;  // owns its BIO
  Stage m_stage = Stage::kHandshake;
  TimePoint m_deadline;          // for reading, in the call in progress
  bool m_forever = true;         // reading has no time limit
  TimePoint m_writeDeadline;     // for writing, in the call in progress
  bool m_writeForever = true;    // writing has no time limit
  bool m_more = false;           // the bytes being written are followed by more
  int m_innerFailure = 0;        // what the inner client last gave instead of bytes
  long long m_bytesIn = 0;       // encrypted bytes received so far
  bool m_closing = false;        // the close alert is being sent: no waiting
  std::string m_held;            // plaintext SendMore held back
};

}  // namespace qv
