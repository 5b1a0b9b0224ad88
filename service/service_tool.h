#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "platform/service_control.h"
#include "service/command_line.h"
#include "service/service_names.h"

namespace qv {

// The command-line tool role: install, uninstall, start and control the
// service through the service control manager. Each command returns the
// process exit code: 0, or -1 after a fatal failure, which prints the
// failing call's name with no line end.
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

  // `programFile` is the program's file name, which -install registers.
  ServiceTool(ServiceControlManager& manager, std::ostream& out, Clock clock = SystemClock(),
              std::string programFile = kExecutableName);

  // The tool command of `role` (-install from `currentDirectory`).
  int Run(Role role, const std::string& currentDirectory);

  // Registers the program "<currentDirectory>/<programFile>" as the service.
  int Install(const std::string& currentDirectory);
  int Uninstall();
  int Start();
  // Sends a control (kControlStop, kControlPause, ...) and prints the status.
  int Control(uint32_t control);

 private:
  void WaitWhileStartPending(ServiceStatus& status);
  void PrintNotStarted(const ServiceStatus& status);
  void PrintControlStatus(const ServiceStatus& status);
  int Fail(const char* step);

  ServiceControlManager& m_manager;
  std::ostream& m_out;
  Clock m_clock;
  std::string m_programFile;
};

}  // namespace qv
