#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mail/smtp_transport.h"
#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv {

// The plain TCP stream (IPv4) to an SMTP server, made with a connect that
// ends within its time limit even when the server never answers it.
//
// Threading: the session's thread only.
class PlainTransport : public SmtpTransport {
 public:
  // Connects to `host` (a dotted address, or a name resolved to its first
  // IPv4 address) at `port`; nullptr when that fails or takes longer than
  // `timeoutUs`.
  static std::unique_ptr<PlainTransport> Connect(SocketApi& api, const std::string& host,
                                                 int port, int timeoutUs);

  int Receive(char* buffer, int size, int timeoutUs) override;
  int Send(const char* data, int length, int timeoutUs) override;

  // True when the server's address is in 127.0.0.0/8.
  bool IsLoopback() const { return (m_address >> 24) == 127; }

  PlainTransport(SocketApi& api, UniqueFd socket, uint32_t address);

 private:
  SocketApi& m_api;
  UniqueFd m_socket;
  uint32_t m_address;  // host byte order
};

}  // namespace qv
