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
// `registered` is set by the server right after it sets state 2 at
// registration. It tells "launch in progress" (state 1, not registered)
// apart from "the other side already finished" (state 1, registered): a side
// that starts waiting only after its partner has finished must not wait for
// a 2 that will never come.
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
  std::atomic<bool> registered{false};
};

}  // namespace qv
