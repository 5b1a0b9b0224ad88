#include "service/service_tool.h"

#include <chrono>
#include <ostream>
#include <thread>

#include "service/console_print.h"
#include "service/service_names.h"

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

uint32_t AccessFor(uint32_t control) {
  switch (control) {
    case kControlStop: return kAccessStop;
    case kControlPause:
    case kControlContinue: return kAccessPauseContinue;
    default: return kAccessInterrogate;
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

ServiceTool::ServiceTool(ServiceControlManager& manager, std::ostream& out, Clock clock,
                         std::string programFile)
    : m_manager(manager),
      m_out(out),
      m_clock(std::move(clock)),
      m_programFile(std::move(programFile)) {}

int ServiceTool::Run(Role role, const std::string& currentDirectory) {
  switch (role) {
    case Role::kInstall: return Install(currentDirectory);
    case Role::kUninstall: return Uninstall();
    case Role::kStart: return Start();
    case Role::kStop: return Control(kControlStop);
    case Role::kPause: return Control(kControlPause);
    case Role::kContinue: return Control(kControlContinue);
    default: return -1;
  }
}

int ServiceTool::Install(const std::string& currentDirectory) {
  if (m_manager.OpenManager() != 0) return Fail("OpenSCManager");
  const std::string programPath = JoinPath(currentDirectory, m_programFile.c_str());
  if (m_manager.Create(kServiceName, kDisplayName, programPath) == 0) {
    Print(m_out, "%s has been successfully installed.\n", kDisplayName);
  } else {
    Print(m_out, "Failed to install %s\n", kDisplayName);
  }
  return 0;
}

int ServiceTool::Uninstall() {
  if (m_manager.OpenManager() != 0) return Fail("OpenSCManager");
  if (m_manager.Open(kServiceName, kAccessDelete) != 0) {
    Print(m_out, "Failed to open service.\n");
    return 0;
  }
  if (m_manager.Delete() != 0) {
    Print(m_out, "Failed to delete service.\n");
  } else {
    Print(m_out, "%s has been successfully uninstalled.\n", kDisplayName);
  }
  m_manager.Close();
  return 0;
}

int ServiceTool::Start() {
  if (m_manager.OpenManager() != 0) return Fail("OpenSCManager");
  if (m_manager.Open(kServiceName, kAccessAll) != 0) {
    Print(m_out, "Failed to open service.\n");
    return 0;
  }
  if (m_manager.Start() != 0) return Fail("StartService");
  Print(m_out, "Service start pending.\n");
  ServiceStatus status;
  if (m_manager.QueryStatus(status) != 0) return Fail("QueryServiceStatus");
  WaitWhileStartPending(status);
  if (status.currentState == kStateRunning) {
    Print(m_out, "%s is running now.\n", kDisplayName);
  } else {
    PrintNotStarted(status);
  }
  m_manager.Close();
  return 0;
}

int ServiceTool::Control(uint32_t control) {
  if (m_manager.OpenManager() != 0) return Fail("OpenSCManager");
  if (m_manager.Open(kServiceName, AccessFor(control)) != 0) return Fail("OpenService");
  ServiceStatus status;
  if (m_manager.Control(control, status) != 0) return Fail("ControlService");
  PrintControlStatus(status);
  m_manager.Close();
  return 0;
}

void ServiceTool::WaitWhileStartPending(ServiceStatus& status) {
  uint32_t startTick = m_clock.tickCount();
  uint32_t oldCheckPoint = status.checkPoint;
  while (status.currentState == kStateStartPending) {
    m_clock.sleep(PollInterval(status.waitHint));
    if (m_manager.QueryStatus(status) != 0) break;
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
