#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mail/smtp_transport.h"
#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv {

// The plain TCP stream (IPv4) to an SMTP server, made with a connect that
// ends within its time limit even when the server never answers it.
// With a cancel flag, every wait (connect, receive, send) is cut into slices
// of at most kCancelSliceUs and fails once the flag is set, so a session can
// be ended from outside within that time (name resolution is not cut).
//
// Threading: the session's thread only.
class PlainTransport : public SmtpTransport {
 public:
  static constexpr int kCancelSliceUs = 50'000;

  // Connects to `host` (a dotted address, or a name resolved to its first
  // IPv4 address) at `port`; nullptr when that fails or takes longer than
  // `timeoutUs`, with the cause in words in `*failure` (when given): the
  // name, or the address and the system's reason.
  static std::unique_ptr<PlainTransport> Connect(SocketApi& api, const std::string& host,
                                                 int port, int timeoutUs,
                                                 const std::atomic<bool>* cancel = nullptr,
                                                 std::string* failure = nullptr);

  int Receive(char* buffer, int size, int timeoutUs) override;
  int Send(const char* data, int length, int timeoutUs) override;

  // True when the server's address is in 127.0.0.0/8.
  bool IsLoopback() const { return (m_address >> 24) == 127; }

  PlainTransport(SocketApi& api, UniqueFd socket, uint32_t address,
                 const std::atomic<bool>* cancel = nullptr);

 private:
  // WaitReadable or WaitWritable in slices that look at the cancel flag;
  // kError once it is set.
  static SocketWait Wait(SocketApi& api, int socket, bool writable, int timeoutUs,
                         const std::atomic<bool>* cancel);

  SocketApi& m_api;
  UniqueFd m_socket;
  uint32_t m_address;  // host byte order
  const std::atomic<bool>* m_cancel;  // may be null; set by another thread
};

}  // namespace qv
