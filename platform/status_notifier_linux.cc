#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/status_notifier.h"

namespace qv {
namespace {

// A NOTIFY_SOCKET that cannot work is reported the way a missing one is.
int CheckNotifySocket() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return ENOTCONN;
  std::string_view address(name);
  // An abstract address has no file to check: "@x" passes, a bare "@" names nothing.
  if (address.front() == '@') return address.size() > 1 ? 0 : EINVAL;
  if (address.front() != '/') return 0;  // other address kinds: sd_notify decides
  struct stat info {};
  if (::stat(name, &info) != 0) return errno;
  return S_ISSOCK(info.st_mode) ? 0 : ENOTSOCK;
}

class SystemdStatusNotifier : public StatusNotifier {
 public:
  int Connect() override {
    int error = CheckNotifySocket();
    m_connected.store(error == 0);
    return error;
  }

  int Register() override { return m_connected.load() ? 0 : ENOTCONN; }

  std::chrono::microseconds WatchdogInterval() override {
    // WATCHDOG_USEC, when WATCHDOG_PID (if set) names this process.
    uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) <= 0) return {};
    return std::chrono::microseconds(usec);
  }

  int Notify(const std::string& assignments) override {
    // The 0 keeps NOTIFY_SOCKET in the environment for later reports. The result is positive when
    // sent, 0 when the variable is unset, negative errno on failure.
    int result = ::sd_notify(0, assignments.c_str());
    if (result > 0) return 0;
    return result == 0 ? ENOTCONN : -result;
  }

 private:
  std::atomic<bool> m_connected{false};
};

}  // namespace

std::unique_ptr<StatusNotifier> MakeSystemdStatusNotifier() {
  return std::make_unique<SystemdStatusNotifier>();
}

}  // namespace qv
