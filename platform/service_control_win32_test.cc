#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// A service name of this process's own, so that test programs running side
// by side under one manager do not meet.
std::string OwnServiceName() { return "QvTest" + std::to_string(::GetCurrentProcessId()); }

// The registered command line and account, read with the manager's own call.
struct Config {
  std::string commandLine;
  std::string account;
  DWORD type = 0;
  DWORD start = 0;
};

Config ConfigOf(const std::string& name) {
  Config config;
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = ::OpenServiceA(manager, name.c_str(), SERVICE_QUERY_CONFIG);
  DWORD needed = 0;
  ::QueryServiceConfigA(service, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  auto* query = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (needed != 0 && ::QueryServiceConfigA(service, query, needed, &needed)) {
    config.commandLine = query->lpBinaryPathName ? query->lpBinaryPathName : "";
    config.account = query->lpServiceStartName ? query->lpServiceStartName : "";
    config.type = query->dwServiceType;
    config.start = query->dwStartType;
  }
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return config;
}

TEST(ServiceControlWin32Test, AServiceIsCreatedQuotedQueriedAndDeleted) {
  const std::string name = OwnServiceName();
  auto scm = MakeWindowsServiceControlManager();
  ASSERT_EQ(scm->OpenManager(), 0);
  ASSERT_EQ(scm->Create(name, name + " display", "C:/Dir With Blank/qvrlbnsvr.exe"), 0);
  EXPECT_EQ(scm->Create(name, name, "C:/x.exe"), ERROR_SERVICE_EXISTS);

  // One quoted word, so that the manager cannot run "C:\Dir.exe".
  const Config config = ConfigOf(name);
  EXPECT_EQ(config.commandLine, "\"C:\\Dir With Blank\\qvrlbnsvr.exe\"");
  EXPECT_EQ(config.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config.start, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config.account, "LocalSystem");

  ASSERT_EQ(scm->Open(name, kAccessAll), 0);
  ServiceStatus status;
  status.currentState = 0;
  ASSERT_EQ(scm->QueryStatus(status), 0);
  EXPECT_EQ(status.currentState, kStateStopped);
  EXPECT_EQ(status.serviceType, kServiceOwnProcess);
  EXPECT_EQ(scm->Control(kControlStop, status), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(scm->Delete(), 0);
  scm->Close();
  EXPECT_EQ(scm->Open(name, kAccessDelete), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST(ServiceControlWin32Test, AProgramTheManagerDidNotStartHasNoDispatcher) {
  auto dispatcher = MakeWindowsServiceDispatcher();
  bool ran = false;
  EXPECT_EQ(dispatcher->Run(OwnServiceName(), [&] { ran = true; }),
            ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qv
