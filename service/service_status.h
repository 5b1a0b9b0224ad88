#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service_control.h"
#include "platform/service_manager.h"

namespace qv {

// What the manager shows from a start request until the service's first
// report: start pending, with this wait hint in milliseconds.
inline constexpr uint32_t kStartPendingWaitHint = 2000;

// Only the two pending states accept no controls; every other state accepts
// stop and shutdown.
uint32_t ControlsAcceptedIn(uint32_t state);

// The status the service reports in `state`, with the controls it accepts
// there.
ServiceStatus ReportedStatus(uint32_t state, uint32_t exitCode, uint32_t checkPoint,
                             uint32_t waitHint);

// The human-readable STATUS text of a report, which the query side parses
// back: "Running (state 4, check point 0, wait hint 0 ms)".
std::string StatusText(const ServiceStatus& status);
bool ParseStatusText(std::string_view text, ServiceStatus& status);

// The notification for a report: READY=1 when running, STOPPING=1 when stop
// pending, always STATUS=, and EXTEND_TIMEOUT_USEC while pending with a
// nonzero wait hint.
std::string StatusAssignments(const ServiceStatus& status);

// The status of a unit as the manager and the service's last report show it.
// The manager's state decides; the report adds check point and wait hint
// when it speaks of the same state.
ServiceStatus StatusFromUnit(const UnitState& unit);

}  // namespace qv
