#pragma once

#include <chrono>
#include <memory>

namespace qv {

// The requests that reach a process from outside, received synchronously. On
// Linux: SIGINT and SIGTERM ask to stop; SIGHUP (a daemon has no terminal to
// hang up) asks the service to read its settings again (IsReload), and a
// program without settings to reload may take it as a stop. Either way no
// handler interrupts a save. SIGUSR1, SIGUSR2 and SIGALRM, which nothing
// here uses, are ignored while the object lives instead of ending the
// process.
//
// Construction blocks both signals in the calling thread; threads started
// afterwards inherit the mask, so no thread is interrupted by them and Wait
// picks them up. Create it in the main thread before any other thread starts.
// Destruction restores the previous mask.
//
// Threading: one thread waits at a time; construct and destroy on the same
// thread.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Waits up to `timeout` for one of the signals; its number, or 0 when
  // none came.
  int Wait(std::chrono::milliseconds timeout);
  // Whether a number Wait gave asks to reload rather than to stop.
  static bool IsReload(int request);

 private:
  // The signals waited for, and what the object changed and gives back.
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace qv
