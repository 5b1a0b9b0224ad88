/*
 * Blocks a connection's thread until its session is no longer launching, and tells whether it
 * runs.
 */
#include "net/protocol_handler.h"

namespace qv {

bool ProtocolHandler::AwaitRunning(const ClientSession& session) {
  for (;;) {
    // Taken before the state is read: taken after it, a change between the two reads would go
    // unnoticed by the wait.
    uint64_t seen = session.Signals();
    SessionState state = session.State();
    if (state == SessionState::kRunning) return true;
    if (state != SessionState::kLaunching) return false;
    session.WaitForSignal(seen);
  }
}

}  // namespace qv
