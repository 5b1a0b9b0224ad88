#pragma once

#include <memory>
#include <string>

#include "emulator/web_interface.h"
#include "net/comm_client.h"

namespace qv {

// A web interface that is really another TCP server: each stream opens its
// own connection to it and passes the bytes through unchanged. The stream's
// answer ends when that server closes the connection.
//
// Threading: as WebInterface (one stream at a time).
class TcpRelay : public WebInterface {
 public:
  static constexpr int kSendTimeoutUs = 2'000'000;

  // Connects to host:port; null when the server cannot be reached.
  static std::unique_ptr<TcpRelay> Connect(const std::string& host, int port);
  explicit TcpRelay(std::unique_ptr<CommClient> connection);

  bool Deliver(const char* data, size_t length) override;
  long Collect(char* dest, size_t capacity) override;

 private:
  std::unique_ptr<CommClient> m_connection;
  bool m_ended = false;
};

// Splits "HOST:PORT" (port 1 to 65535); false when the text is not of that form.
bool ParseRelayAddress(const std::string& text, std::string* host, int* port);

}  // namespace qv
