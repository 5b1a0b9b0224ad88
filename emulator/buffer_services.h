#pragma once

#include <string>
#include <vector>

#include "emulator/emulated_controller.h"
#include "emulator/emulator_options.h"
#include "emulator/pending_events.h"

namespace qv {

// The extra command-line options the buffer services take ("--name value").
std::vector<std::string> BufferServiceOptionNames();

// Registers the buffer services of the emulated controllers, the events they
// raise and hand out kept in `events` (the program's one queue, which must
// outlive the registry); buffer IDs left out get the generic loopback
// service. False (with `error`) when the services' options are wrong.
bool InstallBufferServices(const EmulatorOptions& options, PendingEvents& events,
                           BufferServiceRegistry& registry, std::string* error);

}  // namespace qv
