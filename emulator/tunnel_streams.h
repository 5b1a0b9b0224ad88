#pragma once

#include <string>

#include "emulator/emulated_controller.h"
#include "emulator/pending_events.h"

namespace qv {

// How the emulated controllers serve their web interface through the tunnel
// stream service (buffer ID 2).
struct TunnelStreamOptions {
  // Empty: the built-in page of each controller. Otherwise every stream
  // opens its own TCP connection to relayHost:relayPort.
  std::string relayHost;
  int relayPort = 0;
  // Where the built-in page queues the events it raises (not owned; null:
  // the page still answers but keeps nothing).
  PendingEvents* events = nullptr;
};

inline constexpr uint8_t kTunnelBufferId = 2;

// Registers the tunnel stream service of buffer ID 2 for every controller.
// `options` is copied.
void RegisterTunnelStreams(BufferServiceRegistry& registry, const TunnelStreamOptions& options);

}  // namespace qv
