#include "emulator/tunnel_streams.h"

#include <memory>

#include "emulator/builtin_web_interface.h"
#include "emulator/firmware_profile.h"
#include "emulator/packed_date.h"
#include "emulator/tcp_relay.h"
#include "emulator/tunnel_stream_service.h"

namespace qv {
namespace {

TunnelStreamService::InterfaceFactory InterfaceMaker(const TunnelStreamOptions& options,
                                                     const ControllerPlace& place) {
  if (!options.relayHost.empty()) {
    // Host and port are copied into the factory, since it runs at a later connect and must not
    // refer back to the options.
    return [host = options.relayHost, port = options.relayPort]()
               -> std::unique_ptr<WebInterface> { return TcpRelay::Connect(host, port); };
  }
  // Just the pointer is copied, so the queue has to outlive the streams.
  PendingEvents* events = options.events;
  uint32_t ordinal = place.ordinal;
  FirmwareProfile profile = FirmwareProfile::ForPort(static_cast<int>(place.port));
  return [profile, events, ordinal]() -> std::unique_ptr<WebInterface> {
    return std::make_unique<BuiltinWebInterface>(
        profile, [events, ordinal](char level, const std::string& text) {
          if (events) events->Push({ordinal, level, text, PackedDateNow()});
        });
  };
}

}  // namespace

bool InstallTunnelStreams(const EmulatorOptions& options, PendingEvents& events,
                          BufferServiceRegistry& registry, std::string* error) {
  TunnelStreamOptions streams;
  streams.events = &events;
  auto relay = options.serviceOptions.find(kRelayOption);
  if (relay != options.serviceOptions.end() && !relay->second.empty()) {
    if (relay->second.size() > 1) {
      *error = "--relay given more than once";
      return false;
    }
    if (!ParseRelayAddress(relay->second.front(), &streams.relayHost, &streams.relayPort)) {
      *error = "--relay needs HOST:PORT with a port of 1 to 65535: " + relay->second.front();
      return false;
    }
  }
  RegisterTunnelStreams(registry, streams);
  return true;
}

void RegisterTunnelStreams(BufferServiceRegistry& registry,
                           const TunnelStreamOptions& options) {
  registry.Add(kTunnelBufferId, [options](const ControllerPlace& place) {
    return std::make_unique<TunnelStreamService>(InterfaceMaker(options, place));
  });
}

}  // namespace qv
