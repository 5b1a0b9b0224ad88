/*
 * Joins the tunnel streams and the event service into one list of options and one installation,
 * which stops at the first part that fails.
 */
#include "emulator/buffer_services.h"

#include "emulator/event_commands.h"
#include "emulator/tunnel_streams.h"

namespace qv {

std::vector<std::string> BufferServiceOptionNames() { return {kRelayOption, kEventTokenOption}; }

bool InstallBufferServices(const EmulatorOptions& options, PendingEvents& events,
                           BufferServiceRegistry& registry, std::string* error) {
  return InstallTunnelStreams(options, events, registry, error) &&
         InstallEventService(options, events, registry, error);
}

}  // namespace qv
