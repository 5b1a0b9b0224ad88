// The service control manager's calls for the tool commands, and the
// dispatcher, control handler and status reports of the service itself.

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/service_control.h"

namespace qv {
namespace {

int LastError() { return static_cast<int>(::GetLastError()); }

ServiceStatus FromWindows(const SERVICE_STATUS& status) {
  ServiceStatus result;
  result.serviceType = status.dwServiceType;
  result.currentState = status.dwCurrentState;
  result.controlsAccepted = status.dwControlsAccepted;
  result.win32ExitCode = status.dwWin32ExitCode;
  result.serviceSpecificExitCode = status.dwServiceSpecificExitCode;
  result.checkPoint = status.dwCheckPoint;
  result.waitHint = status.dwWaitHint;
  return result;
}

SERVICE_STATUS ToWindows(const ServiceStatus& status) {
  SERVICE_STATUS result{};
  result.dwServiceType = status.serviceType;
  result.dwCurrentState = status.currentState;
  result.dwControlsAccepted = status.controlsAccepted;
  result.dwWin32ExitCode = status.win32ExitCode;
  result.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
  result.dwCheckPoint = status.checkPoint;
  result.dwWaitHint = status.waitHint;
  return result;
}

// The service's command line: the program's path with backslashes, quoted,
// so that a folder with a blank ("C:\Program Files\...") cannot make the
// manager run a program named by the path's first word ("C:\Program.exe").
std::string CommandLineOf(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return "\"" + path + "\"";
}

class WindowsServiceControlManager : public ServiceControlManager {
 public:
  ~WindowsServiceControlManager() override {
    Close();
    if (m_manager != nullptr) ::CloseServiceHandle(m_manager);
  }

  int OpenManager() override {
    if (m_manager != nullptr) return 0;
    m_manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    return m_manager == nullptr ? LastError() : 0;
  }

  int Create(const std::string& name, const std::string& displayName,
                    const std::string& programPath) override {
    const std::string commandLine = CommandLineOf(programPath);
    SC_HANDLE service = ::CreateServiceA(
        m_manager, name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return LastError();
    ::CloseServiceHandle(service);
    return 0;
  }

  int Open(const std::string& name, uint32_t access) override {
    Close();
    m_service = ::OpenServiceA(m_manager, name.c_str(), access);
    return m_service == nullptr ? LastError() : 0;
  }

  int Start() override {
    return ::StartServiceA(m_service, 0, nullptr) ? 0 : LastError();
  }

  int Control(uint32_t control, ServiceStatus& status) override {
    SERVICE_STATUS reported{};
    if (!::ControlService(m_service, control, &reported)) return LastError();
    status = FromWindows(reported);
    return 0;
  }

  int QueryStatus(ServiceStatus& status) override {
    SERVICE_STATUS reported{};
    if (!::QueryServiceStatus(m_service, &reported)) return LastError();
    status = FromWindows(reported);
    return 0;
  }

  int Delete() override { return ::DeleteService(m_service) ? 0 : LastError(); }

  void Close() override {
    if (m_service != nullptr) ::CloseServiceHandle(m_service);
    m_service = nullptr;
  }

 private:
  SC_HANDLE m_manager = nullptr;
  SC_HANDLE m_service = nullptr;
};

// The service main routine of the dispatcher that runs: the manager calls
// it without an argument of the program's own.
std::atomic<const ServiceDispatcher::ServiceMain*> g_serviceMain{nullptr};

void WINAPI ServiceMainEntry(DWORD, LPSTR*) {
  if (const ServiceDispatcher::ServiceMain* serviceMain = g_serviceMain.load()) (*serviceMain)();
}

DWORD WINAPI HandlerEntry(DWORD control, DWORD, LPVOID, LPVOID context) {
  (*static_cast<const ServiceDispatcher::Handler*>(context))(control);
  return NO_ERROR;
}

class WindowsServiceDispatcher : public ServiceDispatcher {
 public:
  int Run(const std::string& name, const ServiceMain& serviceMain) override {
    std::string tableName = name;
    SERVICE_TABLE_ENTRYA table[] = {{tableName.data(), ServiceMainEntry}, {nullptr, nullptr}};
    g_serviceMain.store(&serviceMain);
    const BOOL connected = ::StartServiceCtrlDispatcherA(table);
    const int error = connected ? 0 : LastError();
    g_serviceMain.store(nullptr);
    return error;
  }

  int RegisterHandler(const std::string& name, const Handler& handler) override {
    m_handler = handler;
    SERVICE_STATUS_HANDLE status =
        ::RegisterServiceCtrlHandlerExA(name.c_str(), HandlerEntry, &m_handler);
    if (status == nullptr) return LastError();
    m_status.store(status);
    return 0;
  }

  int SetStatus(const ServiceStatus& status) override {
    SERVICE_STATUS reported = ToWindows(status);
    return ::SetServiceStatus(m_status.load(), &reported) ? 0 : LastError();
  }

 private:
  Handler m_handler;  // written before the handler is registered, then only read
  std::atomic<SERVICE_STATUS_HANDLE> m_status{nullptr};
};

}  // namespace

std::unique_ptr<ServiceControlManager> MakeWindowsServiceControlManager() {
  return std::make_unique<WindowsServiceControlManager>();
}

std::unique_ptr<ServiceDispatcher> MakeWindowsServiceDispatcher() {
  return std::make_unique<WindowsServiceDispatcher>();
}

}  // namespace qv
