#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/emulated_controller.h"
#include "emulator/emulator_options.h"
#include "emulator/event_service_state.h"

namespace qv {

// Installing the event service, and its control commands:
//   event CONTROLLER LEVEL [date=HEX] TEXT...   queue an event
//   event-fault none|stuck|magic|short BYTES    play a fault
// (see emulator/README.md).

// The command-line option of the event service: "--event-token TOKEN"
// (exactly 10 printable ASCII characters; at most once).
inline constexpr char kEventTokenOption[] = "event-token";
// The token accepted without the option; the program's default as well.
inline constexpr const char* kDefaultEmulatorEventToken = "QVRLBN-EVT";

// Registers the event service of buffer ID 1 for every controller and its
// control commands ("event", "event-fault"; see emulator/README.md).
void RegisterEventService(BufferServiceRegistry& registry,
                          std::shared_ptr<EventServiceState> state);

// Registers the event service as the command line says, handing out the
// events of `events` (must outlive the registry). False with `error` for a
// wrong token option.
bool InstallEventService(const EmulatorOptions& options, PendingEvents& events,
                         BufferServiceRegistry& registry, std::string* error);


// The command handlers, for RegisterEventService and tests; each returns
// its reply line.
std::string RunEventCommand(EventServiceState& state, const std::vector<std::string>& args);
std::string RunEventFaultCommand(EventServiceState& state,
                                 const std::vector<std::string>& args);

}  // namespace qv
