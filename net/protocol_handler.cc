#include "net/protocol_handler.h"

#include <chrono>
#include <thread>

namespace qv {

bool ProtocolHandler::AwaitRunning(const ClientSession& session) {
  for (;;) {
    // Read `registered` first: once it is seen set, the state read after it
    // is the running state or a later one.
    bool registered = session.registered.load();
    int state = session.state.load();
    if (state == kSessionRunning) return true;
    if (state == kSessionEnded || registered) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qv
