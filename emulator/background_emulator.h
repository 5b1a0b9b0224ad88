#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "emulator/emulated_controller.h"
#include "emulator/emulator_layout.h"
#include "emulator/emulator_server.h"
#include "emulator/request_processor.h"
#include "emulator/trace_log.h"

namespace qv {

// The emulator serving a layout on a thread of this process, for tests of
// programs that reach it through its sockets.
//
// Threading: construct, Control and destroy on one thread; the emulator's
// own state is touched only by its thread (control goes through the socket).
class BackgroundEmulator {
 public:
  // Serves `layout` in `dir` (tracing to `tracePath` unless empty). Check
  // Ready() before use.
  BackgroundEmulator(EmulatorLayout layout, std::string dir, std::string tracePath = "",
                     BufferServiceRegistry registry = {});
  ~BackgroundEmulator();
  BackgroundEmulator(const BackgroundEmulator&) = delete;
  BackgroundEmulator& operator=(const BackgroundEmulator&) = delete;

  bool Ready() const { return m_ready; }
  const std::string& Error() const { return m_error; }
  // Sends one control command; its reply line, or "" when none came.
  std::string Control(const std::string& command) const;

 private:
  const EmulatorLayout m_layout;
  const std::string m_dir;
  const BufferServiceRegistry m_registry;
  TraceLog m_trace;
  std::unique_ptr<RequestProcessor> m_processor;
  std::unique_ptr<EmulatorServer> m_server;
  std::atomic<bool> m_stop{false};
  bool m_ready = false;
  std::string m_error;
  std::thread m_thread;
};

}  // namespace qv
