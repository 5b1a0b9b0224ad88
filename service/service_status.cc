#include "service/service_status.h"

#include <cstdint>

#include "common/read_decimal.h"

namespace qv {
namespace {

const char* StateName(uint32_t state) {
  switch (state) {
    case kStateStopped: return "Stopped";
    case kStateStartPending: return "Start pending";
    case kStateStopPending: return "Stop pending";
    case kStateRunning: return "Running";
    default: return "State";
  }
}

bool IsPending(uint32_t state) {
  return state == kStateStartPending || state == kStateStopPending;
}

// Reads `prefix` then a decimal number from the front of `text`.
bool TakeNumber(std::string_view& text, std::string_view prefix, uint32_t& value) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  DecimalDigits digits = ReadDecimalDigits(text);
  // A number such as 99999999999 is refused here rather than cut to 32 bits. The prefix is already
  // removed by now, so callers must give up after false.
  if (digits.length == 0 || digits.value > UINT32_MAX) return false;
  value = static_cast<uint32_t>(digits.value);
  text.remove_prefix(digits.length);
  return true;
}

uint32_t StateOfActiveState(const std::string& activeState) {
  if (activeState == "active" || activeState == "reloading") return kStateRunning;
  if (activeState == "activating") return kStateStartPending;
  if (activeState == "deactivating") return kStateStopPending;
  // Inactive, failed and any word not listed above count as stopped.
  return kStateStopped;
}

}  // namespace

uint32_t ControlsAcceptedIn(uint32_t state) {
  return IsPending(state) ? 0 : kAcceptStop | kAcceptShutdown;
}

ServiceStatus ReportedStatus(uint32_t state, uint32_t exitCode, uint32_t checkPoint,
                             uint32_t waitHint) {
  ServiceStatus status;
  status.currentState = state;
  status.controlsAccepted = ControlsAcceptedIn(state);
  status.win32ExitCode = exitCode;
  status.checkPoint = checkPoint;
  status.waitHint = waitHint;
  return status;
}

std::string StatusText(const ServiceStatus& status) {
  return std::string(StateName(status.currentState)) + " (state " +
         std::to_string(status.currentState) + ", check point " +
         std::to_string(status.checkPoint) + ", wait hint " + std::to_string(status.waitHint) +
         " ms)";
}

bool ParseStatusText(std::string_view text, ServiceStatus& status) {
  // The state's name is skipped unchecked; the number after it counts.
  size_t open = text.find(" (");
  if (open == std::string_view::npos) return false;
  text.remove_prefix(open + 1);
  // Parsing into a copy keeps the caller's status whole when a later field fails.
  ServiceStatus parsed = status;
  if (!TakeNumber(text, "(state ", parsed.currentState)) return false;
  if (!TakeNumber(text, ", check point ", parsed.checkPoint)) return false;
  if (!TakeNumber(text, ", wait hint ", parsed.waitHint)) return false;
  if (text != " ms)") return false;
  status = parsed;
  return true;
}

std::string StatusAssignments(const ServiceStatus& status) {
  std::string text;
  if (status.currentState == kStateRunning) text += "READY=1\n";
  if (status.currentState == kStateStopPending) text += "STOPPING=1\n";
  text += "STATUS=" + StatusText(status);
  if (IsPending(status.currentState) && status.waitHint != 0) {
    // Widened before multiplying, because 4294967295 ms is 4294967295000 microseconds, too large
    // for 32 bits.
    text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000);
  }
  return text;
}

ServiceStatus StatusFromUnit(const UnitState& unit) {
  ServiceStatus status;
  status.currentState = StateOfActiveState(unit.activeState);
  // A start job that the manager has queued but not yet begun.
  if (status.currentState == kStateStopped && unit.jobId != 0) {
    status.currentState = kStateStartPending;
  }
  status.controlsAccepted = ControlsAcceptedIn(status.currentState);
  ServiceStatus reported;
  // A stale report, such as Running while the unit is deactivating, must not lend its numbers to
  // the new state.
  if (ParseStatusText(unit.statusText, reported) &&
      reported.currentState == status.currentState) {
    status.checkPoint = reported.checkPoint;
    status.waitHint = reported.waitHint;
  } else if (status.currentState == kStateStartPending) {
    status.waitHint = kStartPendingWaitHint;
  }
  // An exit status on a unit in another state is left out, so the code stays 0.
  if (status.currentState == kStateStopped) {
    status.win32ExitCode = static_cast<uint32_t>(unit.execMainStatus);
  }
  return status;
}

}  // namespace qv
