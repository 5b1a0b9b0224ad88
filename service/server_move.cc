/*
 * Replaces one connection server with another and words the outcome as text, where an empty string
 * means success. MoveServer asks a maker for the new server, starts it through Listen and hands
 * the old one to Retire. Whether the port stays the same decides which of those two steps comes
 * first.
 */
#include "service/server_move.h"

#include "common/dotted_ipv4.h"
#include "net/socket_comm_agent.h"

namespace qv {
namespace {

// Empty when `server` (if any) listens, else why not.
std::string Listen(ConnectionServer* server) {
  // A null server counts as success, so a maker that returns null leaves nothing served and
  // reports no error.
  if (server == nullptr || server->Start() == 0) return {};
  const std::string cause = server->ListenFailure();
  // Callers tell failure from success by an empty text alone, so a failure without a cause still
  // needs words.
  return cause.empty() ? std::string("it cannot be listened on") : cause;
}

void Retire(std::unique_ptr<ConnectionServer>& server,
            std::vector<std::unique_ptr<ConnectionServer>>& retired) {
  if (!server) return;
  server->StopAccepting();
  // The move leaves `server` null, and MoveServer then fills it again.
  retired.push_back(std::move(server));
}

}  // namespace

std::string PlaceText(uint16_t port, uint32_t address) {
  const std::string text = "port " + std::to_string(port);
  return address == SocketCommAgent::kEveryInterface ? text : DottedIpv4Text(address) + " " + text;
}

long long WholeSeconds(std::chrono::milliseconds limit) {
  // The cast drops the fraction: 1999 ms gives 1.
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string MoveServer(std::unique_ptr<ConnectionServer>& current, bool samePort,
                       const ServerMaker& makeNew, const ServerMaker& makeOld,
                       std::vector<std::unique_ptr<ConnectionServer>>& retired) {
  std::unique_ptr<ConnectionServer> moved = makeNew();
  if (!samePort || !current) {
    // On failure `moved` is destroyed here, with `current` and `retired` still untouched.
    if (std::string cause = Listen(moved.get()); !cause.empty()) return cause;
    Retire(current, retired);
    current = std::move(moved);
    return {};
  }
  Retire(current, retired);
  std::string cause = Listen(moved.get());
  if (cause.empty()) {
    current = std::move(moved);
    return {};
  }
  current = makeOld();
  if (std::string again = Listen(current.get()); !again.empty()) {
    cause += "; the old place could not be listened on again either: " + again;
  }
  return cause;
}

}  // namespace qv
