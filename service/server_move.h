#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_server.h"

namespace qv {

// Moves a served port to another port or address while the service runs:
// the new server listens first, then the old one takes no new connection
// and is kept in `retired`, its running connections going on to their own
// end. On the same port the system will not let the new address listen
// beside the old one (a listener on every interface overlaps any address),
// so there the old server steps aside first; when the new one cannot listen
// either, a server like the old one listens on its place again.
//
// `current` (null: nothing is served) becomes makeNew()'s server (null:
// none). Empty on success; else the cause, with `current` serving as before
// (makeOld()'s server in the same-port case).
//
// Threading: the owner's thread; `current` and `retired` are the caller's.
// Where a server listens, for the reload's lines: "port 7402", or
// "127.0.0.1 port 7402" on one address.
std::string PlaceText(uint16_t port, uint32_t address);

// A limit in whole seconds, for the same lines.
long long WholeSeconds(std::chrono::milliseconds limit);

using ServerMaker = std::function<std::unique_ptr<ConnectionServer>()>;
std::string MoveServer(std::unique_ptr<ConnectionServer>& current, bool samePort,
                       const ServerMaker& makeNew, const ServerMaker& makeOld,
                       std::vector<std::unique_ptr<ConnectionServer>>& retired);

}  // namespace qv
