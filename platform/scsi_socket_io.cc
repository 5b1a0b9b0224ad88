#include "platform/scsi_socket_io.h"

#include <charconv>

namespace qv::scsi_socket {

Endpoint Endpoint::Unix(std::string path) {
  Endpoint end;
  end.path = std::move(path);
  return end;
}

Endpoint Endpoint::Tcp(std::string host, uint16_t port) {
  Endpoint end;
  end.host = std::move(host);
  end.port = port;
  return end;
}

std::optional<Endpoint> Endpoint::Above(uint32_t offset) const {
  const uint32_t above = static_cast<uint32_t>(port) + offset;
  if (!IsTcp() || offset > 0xFFFF || above > 0xFFFF) return std::nullopt;
  return Tcp(host, static_cast<uint16_t>(above));
}

std::string Endpoint::Text() const {
  if (!IsTcp()) return path;
  const bool bracket = host.find(':') != std::string::npos;
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseTcpEndpoint(const std::string& text, std::string* error) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "not [ADDRESS]:PORT: " + text;
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
      *error = "not HOST:PORT (an IPv6 address goes in brackets): " + text;
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  uint32_t number = 0;
  const char* end = port.data() + port.size();
  const auto [stop, failure] = std::from_chars(port.data(), end, number);
  if (host.empty() || port.empty() || failure != std::errc() || stop != end || number == 0 ||
      number > 0xFFFF) {
    *error = "not HOST:PORT with a port of 1 to 65535: " + text;
    return std::nullopt;
  }
  return Endpoint::Tcp(host, static_cast<uint16_t>(number));
}

}  // namespace qv::scsi_socket
