#pragma once

namespace qv {

// Where a connection's session stands. The connection server moves it on;
// the two sides of the connection wait for it and test it.
enum class SessionState {
  kEnded,      // launch failed, or both sides have finished and the connection is freed
  kLaunching,  // the connection's threads are being started; not registered yet
  kRunning,    // both threads started and the connection registered
  kClosing,    // registered, and one of the two sides has already finished
};

}  // namespace qv
