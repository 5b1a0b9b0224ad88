#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv {

// Service types, states, controls, control-accept bits and access rights
// with the service control manager's values, which the service reports and
// the command line prints.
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
// "The service's parameters changed": on Linux, systemctl reload.
inline constexpr uint32_t kControlParamChange = 6;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kAccessStop = 0x20;
inline constexpr uint32_t kAccessPauseContinue = 0x40;
inline constexpr uint32_t kAccessInterrogate = 0x80;
inline constexpr uint32_t kAccessDelete = 0x10000;
inline constexpr uint32_t kAccessAll = 0xF01FF;

struct ServiceStatus {
  uint32_t serviceType = kServiceOwnProcess;
  uint32_t currentState = kStateStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

// The service control manager as the tool commands call it: OpenSCManager,
// CreateService, OpenService, StartService, ControlService,
// QueryServiceStatus, DeleteService and CloseServiceHandle, named apart from
// the functions because windows.h makes macros of some. Every call returns 0
// or the error number of the call that failed.
//
// Threading: one thread at a time.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;

  // Opens the local manager with all access; needed before every other call.
  virtual int OpenManager() = 0;
  // Registers `programPath` as the service `name`: its own process, started
  // on demand, normal error control, the local system's account. The new
  // service's handle is not kept.
  virtual int Create(const std::string& name, const std::string& displayName,
                            const std::string& programPath) = 0;
  // Opens the service `name` with `access` (kAccess...); the calls below act
  // on it until Close or the next Open.
  virtual int Open(const std::string& name, uint32_t access) = 0;
  virtual int Start() = 0;
  // Sends `control`; `status` is the service's status that came back.
  virtual int Control(uint32_t control, ServiceStatus& status) = 0;
  virtual int QueryStatus(ServiceStatus& status) = 0;
  virtual int Delete() = 0;
  virtual void Close() = 0;
};

// The service's side of the manager: the dispatcher, the control handler
// and the status reports.
//
// Threading: Run on the main thread; RegisterHandler and SetStatus from the
// service main routine and the handler.
class ServiceDispatcher {
 public:
  using ServiceMain = std::function<void()>;
  using Handler = std::function<void(uint32_t control)>;

  virtual ~ServiceDispatcher() = default;

  // Connects to the manager, which runs `serviceMain` on a thread of its own
  // and delivers controls on this one; returns once `serviceMain` has
  // returned. 0, or the error number when no manager started the process.
  virtual int Run(const std::string& name, const ServiceMain& serviceMain) = 0;
  // Registers the control handler of the service `name`.
  virtual int RegisterHandler(const std::string& name, const Handler& handler) = 0;
  virtual int SetStatus(const ServiceStatus& status) = 0;
  // Says that the service reads its settings again, until its next status
  // report. The service control manager has no such state: nothing.
  virtual int ReportReloading() { return 0; }
};

// The Windows service control manager (Windows only).
std::unique_ptr<ServiceControlManager> MakeWindowsServiceControlManager();
std::unique_ptr<ServiceDispatcher> MakeWindowsServiceDispatcher();

}  // namespace qv
