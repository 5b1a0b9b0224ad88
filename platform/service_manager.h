#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// What the service manager knows about one unit.
struct UnitState {
  std::string loadState;    // "loaded", "not-found", ...
  std::string activeState;  // "active", "activating", "deactivating", "inactive", "failed", ...
  std::string statusText;   // the service's last STATUS= report, or empty
  int32_t execMainStatus = 0;  // exit status of the service's main process
  uint32_t jobId = 0;          // the queued start or stop job, 0 when none
};

// Registers, removes, starts, stops and queries services.
//
// Every operation returns 0 or an error number. Connect must succeed before
// any other operation is used.
//
// Threading: one thread at a time.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  virtual int Connect() = 0;
  // Writes a new unit file; EEXIST when the unit file is already there. The
  // manager reloads its configuration afterwards.
  virtual int CreateUnit(const std::string& unitName, const std::string& text) = 0;
  // Removes the unit file (ENOENT when there is none) and reloads.
  virtual int DeleteUnit(const std::string& unitName) = 0;
  virtual int QueryUnit(const std::string& unitName, UnitState& state) = 0;
  // Queue a start or a stop job; they do not wait for it to finish.
  virtual int StartUnit(const std::string& unitName) = 0;
  virtual int StopUnit(const std::string& unitName) = 0;
};

// The system's systemd over D-Bus. Unit files go to `unitFolder` (normally
// "/etc/systemd/system"). An empty `busAddress` means the system bus;
// otherwise it is a D-Bus address such as "unix:path=/run/x".
std::unique_ptr<ServiceManager> MakeSystemdServiceManager(std::string unitFolder,
                                                          std::string busAddress = "");

}  // namespace qv
