#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_client.h"
#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv {

// For tests: a client connected from the loopback address `source` (host
// byte order, 127.0.0.2 for one) to 127.0.0.1:`port`, so that a server sees
// clients of several addresses; null when it could not connect. Linux
// routes all of 127.0.0.0/8 to the loopback interface.
inline std::unique_ptr<SocketClient> ClientFrom(uint32_t source, int port,
                                                SocketApi& api = SocketApi::System()) {
  constexpr uint32_t kLoopback = 0x7F000001;
  UniqueFd socket;
  if (api.OpenStream(false, &socket) != 0) return nullptr;
  if (api.Bind(socket.Get(), source, 0) != 0) return nullptr;
  if (api.Connect(socket.Get(), kFamilyIPv4, kLoopback, static_cast<uint16_t>(port)) != 0) {
    return nullptr;
  }
  return std::make_unique<SocketClient>(std::move(socket), "127.0.0.1", api);
}

}  // namespace qv
