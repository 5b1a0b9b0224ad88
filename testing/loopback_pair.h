#pragma once

#include <memory>

#include "net/socket_client.h"
#include "net/socket_comm_agent.h"

namespace qv {

// For tests: an outgoing client connected over 127.0.0.1 to the client that
// a loopback-only listener on an ephemeral port accepted for it. The
// listener logs nothing.
struct LoopbackPair {
  std::unique_ptr<SocketCommAgent> listener;
  std::unique_ptr<SocketClient> outgoing;
  std::unique_ptr<CommClient> accepted;

  bool Ready() const { return accepted != nullptr && outgoing->IsConnected() == 1; }

  static LoopbackPair Make(SocketApi& api = SocketApi::System()) {
    LoopbackPair pair;
    pair.listener = std::make_unique<SocketCommAgent>(0, false, api);
    pair.listener->SetLogger(nullptr);
    if (pair.listener->Listen() != 0) return pair;
    pair.outgoing =
        std::make_unique<SocketClient>("127.0.0.1", pair.listener->BoundPort(), kFamilyIPv4, api);
    pair.listener->Accept(pair.accepted);
    return pair;
  }
};

}  // namespace qv
