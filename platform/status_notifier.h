#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace qv {

// The channel over which a service tells its manager how it is doing.
//
// Threading: implementations accept calls from any thread.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() = default;

  // 0 when a service manager started this process and listens for reports,
  // otherwise an error number.
  virtual int Connect() = 0;
  // Registers the process as the one that reports; 0 or an error number.
  virtual int Register() = 0;
  // Sends one report: newline-separated KEY=VALUE assignments. 0 or an error
  // number.
  virtual int Notify(const std::string& assignments) = 0;
  // The period within which the manager wants a watchdog ping
  // (WATCHDOG=1) from this process; 0 when it watches nothing.
  virtual std::chrono::microseconds WatchdogInterval() { return {}; }
};

// The systemd notification socket named by NOTIFY_SOCKET (sd_notify).
std::unique_ptr<StatusNotifier> MakeSystemdStatusNotifier();

}  // namespace qv
