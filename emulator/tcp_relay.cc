/*
 * Passes one stream's bytes to and from a TCP connection and parses the address to connect to. A
 * failed or short send, or a receive that yields neither data nor a timeout, ends the relay for
 * good: the flag is never reset, and later calls fail at once.
 */
#include "emulator/tcp_relay.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "net/socket_client.h"

namespace qv {
namespace {
constexpr int kAddressFamilyIPv4 = 2;
}

std::unique_ptr<TcpRelay> TcpRelay::Connect(const std::string& host, int port) {
  auto connection = std::make_unique<SocketClient>(host, port, kAddressFamilyIPv4);
  if (!connection->IsConnected()) return nullptr;
  return std::make_unique<TcpRelay>(std::move(connection));
}

TcpRelay::TcpRelay(std::unique_ptr<CommClient> connection)
    : m_connection(std::move(connection)) {}

bool TcpRelay::Deliver(const char* data, size_t length) {
  if (m_ended) return false;
  while (length > 0) {
    // Send takes an int, so larger blocks go out in pieces of at most INT_MAX bytes.
    int piece = static_cast<int>(std::min<size_t>(length, INT_MAX));
    if (m_connection->Send(data, piece, kSendTimeoutUs) != piece) {
      m_ended = true;
      return false;
    }
    data += piece;
    length -= static_cast<size_t>(piece);
  }
  return true;
}

long TcpRelay::Collect(char* dest, size_t capacity) {
  if (m_ended) return -1;
  // Answered here because a zero-size receive could return 0, which below means the end.
  if (capacity == 0) return 0;
  int size = static_cast<int>(std::min<size_t>(capacity, INT_MAX));
  // The zero timeout makes this a poll.
  int received = m_connection->Receive(dest, size, 0);
  if (received > 0) return received;
  if (received == kCommTimeout) return 0;
  m_ended = true;
  m_connection->Close();
  return -1;
}

bool ParseRelayAddress(const std::string& text, std::string* host, int* port) {
  // The last colon separates the port, so "::1:80" splits into "::1" and 80.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string digits = text.substr(colon + 1);
  // Five digits at most keep stoi from overflowing, and the digit test rejects signs, which stoi
  // would accept.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int value = std::stoi(digits);
  if (value < 1 || value > 65535) return false;
  *host = text.substr(0, colon);
  *port = value;
  return true;
}

}  // namespace qv
