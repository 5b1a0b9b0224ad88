#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/client_session.h"

namespace qv {

// Which connection a full server asks to leave when another client waits.
// Only connections idle between requests are candidates (a relayed stream,
// which reports no idle time, and a connection still before its first
// request are never chosen). The rule: the connection idle longest goes
// first. While one connection is already leaving, no other is chosen.
//
// Further rules (for example one about the clients' addresses) belong in
// Choose; the candidates carry the peer's address for them.
//
// Threading: stateless.
class EvictionPolicy {
 public:
  struct Candidate {
    std::string peer;  // the client's address
    ClientSession::IdleRecord idle;
  };

  // The index in `candidates` of the connection to ask, or none.
  static std::optional<std::size_t> Choose(const std::vector<Candidate>& candidates);
};

}  // namespace qv
