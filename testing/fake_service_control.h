#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/service_control.h"

namespace qv {

// How a status shows in a failed expectation.
inline void PrintTo(const ServiceStatus& s, std::ostream* out) {
  *out << "{state " << s.currentState << ", accepts " << s.controlsAccepted << ", check point "
       << s.checkPoint << ", wait hint " << s.waitHint << ", exit " << s.win32ExitCode << "}";
}

// A service control manager in memory that records every call
// ("OpenManager", "OpenService Qvrlbnsvr 0x20", "ControlService 1", ...).
// Each call fails with its error field when that is nonzero. Status queries
// answer from `queryScript` front to back, repeating the last entry;
// ControlService answers `controlStatus`.
class FakeServiceControlManager : public ServiceControlManager {
 public:
  int openManagerError = 0;
  int createError = 0;
  int openError = 0;
  int startError = 0;
  int controlError = 0;
  int queryError = 0;
  int deleteError = 0;
  std::deque<ServiceStatus> queryScript{ServiceStatus{}};
  ServiceStatus controlStatus;
  std::vector<std::string> calls;

  int OpenManager() override { return Record("OpenManager", openManagerError); }
  int Create(const std::string& name, const std::string& displayName,
                    const std::string& programPath) override {
    return Record("CreateService " + name + " | " + displayName + " | " + programPath,
                  createError);
  }
  int Open(const std::string& name, uint32_t access) override {
    char text[32];
    std::snprintf(text, sizeof text, " 0x%x", access);
    return Record("OpenService " + name + text, openError);
  }
  int Start() override { return Record("StartService", startError); }
  int Control(uint32_t control, ServiceStatus& status) override {
    if (Record("ControlService " + std::to_string(control), controlError) != 0) {
      return controlError;
    }
    status = controlStatus;
    return 0;
  }
  int QueryStatus(ServiceStatus& status) override {
    if (Record("QueryServiceStatus", queryError) != 0) return queryError;
    status = queryScript.front();
    if (queryScript.size() > 1) queryScript.pop_front();
    return 0;
  }
  int Delete() override { return Record("DeleteService", deleteError); }
  void Close() override { calls.push_back("CloseService"); }

 private:
  int Record(const std::string& call, int error) {
    calls.push_back(call);
    return error;
  }
};

// The service side of the manager: Run calls the service main routine on a
// thread of its own, as the manager does, and returns once it has returned
// (or fails with `runError` without calling it). Control delivers a control
// to the registered handler; every status report is recorded.
//
// Threading: Run on one thread, Control and the waits on another.
class FakeServiceDispatcher : public ServiceDispatcher {
 public:
  int runError = 0;
  int registerError = 0;

  int Run(const std::string& name, const ServiceMain& serviceMain) override {
    if (runError != 0) return runError;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_runName = name;
    }
    std::thread serviceThread(serviceMain);
    serviceThread.join();
    return 0;
  }
  int RegisterHandler(const std::string& name, const Handler& handler) override {
    if (registerError != 0) return registerError;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_handlerName = name;
    m_handler = handler;
    m_changed.notify_all();
    return 0;
  }
  int SetStatus(const ServiceStatus& status) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_reports.push_back(status);
    m_changed.notify_all();
    return 0;
  }

  // Waits for the handler, then calls it as the manager does.
  void Control(uint32_t control) {
    Handler handler;
    {
      std::unique_lock<std::mutex> hold(m_mutex);
      m_changed.wait(hold, [this] { return static_cast<bool>(m_handler); });
      handler = m_handler;
    }
    handler(control);
  }
  void WaitForReports(size_t count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [&] { return m_reports.size() >= count; });
  }
  std::vector<ServiceStatus> Reports() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_reports;
  }
  std::string RunName() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_runName;
  }
  std::string HandlerName() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_handlerName;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_runName;      // guarded by m_mutex
  std::string m_handlerName;  // guarded by m_mutex
  Handler m_handler;          // guarded by m_mutex
  std::vector<ServiceStatus> m_reports;  // guarded by m_mutex
};

}  // namespace qv
