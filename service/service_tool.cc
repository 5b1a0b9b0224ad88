/*
 * Runs the install, uninstall, start and control commands against the service manager and prints
 * their outcome. A command connects first and returns -1 if that fails. Start and Control then
 * turn the unit's state into a ServiceStatus and refuse a request that the state does not allow.
 * Start goes on to poll, through the replaceable clock, until the unit leaves start pending or
 * stops making progress.
 */
#include "service/service_tool.h"

#include <chrono>
#include <ostream>
#include <thread>

#include "service/console_print.h"
#include "service/service_names.h"
#include "service/unit_file_text.h"

namespace qv {
namespace {

int32_t Signed(uint32_t value) { return static_cast<int32_t>(value); }

std::string JoinPath(const std::string& folder, const char* name) {
  // An unknown folder gives a relative path, which the unit text refuses,
  // rather than a program that seems to sit in "/".
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A tenth of the wait hint, held between 1 and 10 seconds: 25000 gives 2500, while 2000 gives 200
// and is raised to 1000. The lower limit keeps a hint of 0 from turning the wait into a busy loop.
uint32_t PollInterval(uint32_t waitHint) {
  uint32_t wait = waitHint / 10;
  if (wait < 1000) return 1000;
  if (wait > 10000) return 10000;
  return wait;
}

bool Accepts(const ServiceStatus& status, uint32_t control) {
  // ControlsAcceptedIn gives a stopped service the stop bit as well, so this test must come before
  // the bits are looked at.
  if (status.currentState == kStateStopped) return false;
  switch (control) {
    case kControlStop: return (status.controlsAccepted & kAcceptStop) != 0;
    case kControlPause:
    case kControlContinue: return (status.controlsAccepted & kAcceptPauseContinue) != 0;
    case kControlShutdown: return false;  // only the system sends it
    default: return true;                  // interrogate and the like
  }
}

}  // namespace

ServiceTool::Clock ServiceTool::SystemClock() {
  Clock clock;
  clock.sleep = [](uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  };
  clock.tickCount = [] {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cut to 32 bits makes the count wrap after about 49.7 days.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  };
  return clock;
}

// The manager and the stream are held by reference and must outlive the tool.
ServiceTool::ServiceTool(ServiceManager& manager, std::ostream& out, Clock clock)
    : m_manager(manager), m_out(out), m_clock(std::move(clock)) {}

int ServiceTool::Install(const std::string& currentDirectory) {
  if (!OpenManager()) return Fail("OpenSCManager");
  std::string unitText;
  // A path that the unit text refuses ends the expression before CreateUnit, so nothing is
  // registered.
  bool created = UnitFileText(JoinPath(currentDirectory, kExecutableName), unitText) &&
                 m_manager.CreateUnit(kUnitName, unitText) == 0;
  if (created) {
    Print(m_out, "%s has been successfully installed.\n", kDisplayName);
  } else {
    Print(m_out, "Failed to install %s\n", kDisplayName);
  }
  return 0;
}

int ServiceTool::Uninstall() {
  if (!OpenManager()) return Fail("OpenSCManager");
  UnitState unit;
  if (!OpenService(unit)) {
    Print(m_out, "Failed to open service.\n");
  } else if (m_manager.DeleteUnit(kUnitName) != 0) {
    Print(m_out, "Failed to delete service.\n");
  } else {
    Print(m_out, "%s has been successfully uninstalled.\n", kDisplayName);
  }
  return 0;
}

int ServiceTool::Start() {
  if (!OpenManager()) return Fail("OpenSCManager");
  UnitState unit;
  if (!OpenService(unit)) {
    Print(m_out, "Failed to open service.\n");
    return 0;
  }
  // Starting a service that is not stopped fails, as the manager of the
  // tool's commands always did; systemd itself would accept it silently.
  if (StatusFromUnit(unit).currentState != kStateStopped || m_manager.StartUnit(kUnitName) != 0) {
    return Fail("StartService");
  }
  Print(m_out, "Service start pending.\n");
  ServiceStatus status;
  if (!QueryStatus(status)) return Fail("QueryServiceStatus");
  WaitWhileStartPending(status);
  // The wait also ends on a timeout or a failed query, so the last status read picks the message.
  // A service that did not start still gives exit code 0.
  if (status.currentState == kStateRunning) {
    Print(m_out, "%s is running now.\n", kDisplayName);
  } else {
    PrintNotStarted(status);
  }
  return 0;
}

int ServiceTool::Control(uint32_t control) {
  if (!OpenManager()) return Fail("OpenSCManager");
  UnitState unit;
  if (!OpenService(unit)) return Fail("OpenService");
  ServiceStatus status = StatusFromUnit(unit);
  if (!SendControl(control, status)) return Fail("ControlService");
  QueryStatus(status);  // on failure the status before the control is shown
  PrintControlStatus(status);
  return 0;
}

bool ServiceTool::OpenManager() { return m_manager.Connect() == 0; }

// The query can succeed for a unit that is not installed, so the load state is checked too.
bool ServiceTool::OpenService(UnitState& unit) {
  return m_manager.QueryUnit(kUnitName, unit) == 0 && unit.loadState != "not-found";
}

// Leaves `status` as it was on failure; Control and the wait loop rely on this to show the last
// known status.
bool ServiceTool::QueryStatus(ServiceStatus& status) {
  UnitState unit;
  if (m_manager.QueryUnit(kUnitName, unit) != 0) return false;
  status = StatusFromUnit(unit);
  return true;
}

// Only stop reaches the manager. Interrogate sends nothing, as the query that follows in Control
// answers it. Pause and continue fail in Accepts, because ControlsAcceptedIn does not set their
// bit.
bool ServiceTool::SendControl(uint32_t control, const ServiceStatus& before) {
  if (!Accepts(before, control)) return false;
  if (control == kControlStop) return m_manager.StopUnit(kUnitName) == 0;
  return true;
}

void ServiceTool::WaitWhileStartPending(ServiceStatus& status) {
  uint32_t startTick = m_clock.tickCount();
  uint32_t oldCheckPoint = status.checkPoint;
  while (status.currentState == kStateStartPending) {
    m_clock.sleep(PollInterval(status.waitHint));
    if (!QueryStatus(status)) break;
    // A higher check point restarts the time allowed. Otherwise the wait ends once more than the
    // current hint has passed: with 2000 and polls of 1000 ms it goes on at 2000 and ends at 3000.
    // Unsigned subtraction holds across a wrap: 704 - 4294967000 is 1000.
    if (status.checkPoint > oldCheckPoint) {
      startTick = m_clock.tickCount();
      oldCheckPoint = status.checkPoint;
    } else if (m_clock.tickCount() - startTick > status.waitHint) {
      break;
    }
  }
}

void ServiceTool::PrintNotStarted(const ServiceStatus& status) {
  Print(m_out, "\nService not started. \n");
  Print(m_out, "  Current State: %d\n", Signed(status.currentState));
  Print(m_out, "  Exit Code: %d\n", Signed(status.win32ExitCode));
  Print(m_out, "  Service Specific Exit Code: %d\n", Signed(status.serviceSpecificExitCode));
  Print(m_out, "  Check Point: %d\n", Signed(status.checkPoint));
  Print(m_out, "  Wait Hint: %d\n", Signed(status.waitHint));
}

void ServiceTool::PrintControlStatus(const ServiceStatus& status) {
  Print(m_out, "\nStatus of Sample_Srv: \n");
  Print(m_out, "  Service Type: 0x%x\n", status.serviceType);
  Print(m_out, "  Current State: 0x%x\n", status.currentState);
  Print(m_out, "  Controls Accepted: 0x%x\n", status.controlsAccepted);
  Print(m_out, "  Exit Code: %d\n", Signed(status.win32ExitCode));
  Print(m_out, "  Service Specific Exit Code: %d\n", Signed(status.serviceSpecificExitCode));
  Print(m_out, "  Check Point: %d\n", Signed(status.checkPoint));
  Print(m_out, "  Wait Hint: %d\n", Signed(status.waitHint));
}

int ServiceTool::Fail(const char* step) {
  Print(m_out, "%s", step);
  return -1;
}

}  // namespace qv
