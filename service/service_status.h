#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service_manager.h"

namespace qv {

// Service states, controls and control-accept bits as the service reports
// and the command line prints them.
inline constexpr uint32_t kServiceOwnProcess = 0x10;
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;
// What the manager shows from a start request until the service's first
// report: start pending, with this wait hint in milliseconds.
inline constexpr uint32_t kStartPendingWaitHint = 2000;

struct ServiceStatus {
  uint32_t serviceType = kServiceOwnProcess;
  uint32_t currentState = kStateStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// Only the two pending states accept no controls; every other state accepts
// stop and shutdown.
uint32_t ControlsAcceptedIn(uint32_t state);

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
