#include "net/protocol_handler.h"

#include <chrono>
#include <thread>

namespace qv {

bool ProtocolHandler::AwaitRunning(const ClientSession& session) {
  for (;;) {
    int state = session.state.load();
    if (state == kSessionRunning) return true;
    if (state == kSessionEnded) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qv
