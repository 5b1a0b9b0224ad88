#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "platform/service_manager.h"
#include "service/service_status.h"

namespace qv {

// The command-line tool role: install, uninstall, start and control the
// service through the service manager. Each command returns the process exit
// code: 0, or -1 after a fatal failure, which prints the failing step's name
// with no line end.
//
// Threading: one thread.
class ServiceTool {
 public:
  // The tool's sense of time, replaceable so that waits can be observed.
  struct Clock {
    std::function<void(uint32_t milliseconds)> sleep;
    std::function<uint32_t()> tickCount;  // milliseconds, wrapping
  };
  static Clock SystemClock();

  ServiceTool(ServiceManager& manager, std::ostream& out, Clock clock = SystemClock());

  // Registers the program "<currentDirectory>/qvrlbnsvr" as the service.
  int Install(const std::string& currentDirectory);
  int Uninstall();
  int Start();
  // Sends a control (kControlStop, kControlPause, ...) and prints the status.
  int Control(uint32_t control);

 private:
  bool OpenManager();
  bool OpenService(UnitState& unit);
  bool QueryStatus(ServiceStatus& status);
  bool SendControl(uint32_t control, const ServiceStatus& before);
  void WaitWhileStartPending(ServiceStatus& status);
  void PrintNotStarted(const ServiceStatus& status);
  void PrintControlStatus(const ServiceStatus& status);
  int Fail(const char* step);

  ServiceManager& m_manager;
  std::ostream& m_out;
  Clock m_clock;
};

}  // namespace qv
