#pragma once

#include <chrono>

#include <signal.h>

namespace qv {

// SIGINT and SIGTERM as requests to stop, received synchronously.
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

 private:
  sigset_t m_stopSet;
  sigset_t m_previous;
};

}  // namespace qv
