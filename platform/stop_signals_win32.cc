// Stop requests on Windows: Ctrl-C and Ctrl-Break (SIGINT) and the console
// being closed, the user logging off or the system shutting down (SIGTERM),
// delivered by the console's control handler. The handler runs on a thread
// of its own, which the system starts for each event: it only sets the
// object's event, and Wait picks it up.

#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/stop_signals.h"

namespace qv {

namespace {

// The live object's event and the last request's signal number: the
// handler has no argument of its own.
std::atomic<HANDLE> g_arrived{nullptr};
std::atomic<int> g_number{0};

BOOL WINAPI OnConsoleControl(DWORD control) {
  const HANDLE arrived = g_arrived.load();
  if (arrived == nullptr) return FALSE;
  const bool interrupt = control == CTRL_C_EVENT || control == CTRL_BREAK_EVENT;
  g_number.store(interrupt ? SIGINT : SIGTERM);
  ::SetEvent(arrived);
  return TRUE;
}

}  // namespace

struct StopSignals::State {
  HANDLE arrived = nullptr;  // manual reset; set by the handler
};

StopSignals::StopSignals() : m_state(std::make_unique<State>()) {
  m_state->arrived = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_arrived.store(m_state->arrived);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_arrived.store(nullptr);
  if (m_state->arrived != nullptr) ::CloseHandle(m_state->arrived);
}

// The console's events all ask to stop.
bool StopSignals::IsReload(int) { return false; }

int StopSignals::Wait(std::chrono::milliseconds timeout) {
  if (m_state->arrived == nullptr) return 0;
  const DWORD limit = timeout.count() < 0 ? 0 : static_cast<DWORD>(timeout.count());
  if (::WaitForSingleObject(m_state->arrived, limit) != WAIT_OBJECT_0) return 0;
  ::ResetEvent(m_state->arrived);
  return g_number.load();
}

}  // namespace qv
