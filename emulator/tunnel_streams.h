#pragma once

#include <string>

#include "emulator/emulated_controller.h"
#include "emulator/emulator_options.h"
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

// The command-line option of the tunnel streams: "--relay HOST:PORT" (at
// most once) relays every stream to that TCP server instead of the built-in
// page.
inline constexpr char kRelayOption[] = "relay";

// Registers the tunnel streams as the command line says, with the built-in
// page queueing into `events` (must outlive the registry). False with
// `error` for a wrong relay option.
bool InstallTunnelStreams(const EmulatorOptions& options, PendingEvents& events,
                          BufferServiceRegistry& registry, std::string* error);

}  // namespace qv
