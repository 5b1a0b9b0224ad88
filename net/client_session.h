#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

// Session states.
inline constexpr int kSessionEnded = 0;
inline constexpr int kSessionLaunching = 1;  // or: one of the two threads has finished
inline constexpr int kSessionRunning = 2;    // both threads running and registered

// The record a connection's two threads and its server share.
//
// Threading: `state` is written by the server (under its table lock, or before
// registration) and polled by both handler threads; `sentFlag` is shared by
// the two handler threads. The other fields are set before the threads start
// and read-only afterwards.
struct ClientSession {
  std::atomic<int> state{kSessionEnded};
  uint8_t instanceId = 0;
  int bufferId = 0;
  int controllerIndex = 0;
  std::atomic<int> sentFlag{0};
};

}  // namespace qv
