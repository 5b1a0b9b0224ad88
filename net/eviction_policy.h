#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/client_session.h"
#include "platform/clock.h"

namespace qv {

// Which connection a full server asks to leave when another client waits.
//
// Who may be asked (a response in progress never is):
// - a connection idle between requests, at once after its answer;
// - a relayed stream that no side is moving bytes through and that has
//   been silent both ways for kQuietTime, unless its last bytes were the
//   browser's and the far end's answer is still awaited (for up to
//   kAnswerWait from the first of them): those bytes are still in flight;
// - a relayed stream whose browser has kept sending bytes for kAnswerWait
//   without an answer from the far end, while no side is moving bytes
//   right now, and only while its client address holds more than one slot;
// - a connection silent since it opened, or whose request has been
//   arriving, for kQuietTime, but only while its client address holds more
//   than one slot: a browser's single connection about to send its request
//   is left alone, one client hoarding slots with silent connections is not.
//
// Which of those: one of the address holding the most slots (so one
// address never keeps all of them against a waiting client; when none of
// its connections may go, the next address's), among equals the one quiet
// longest, among equals the first in the table. While one
// connection is already leaving, no other is chosen.
//
// The records' times and `now` must come from the same clock.
//
// Threading: stateless.
class EvictionPolicy {
 public:
  static constexpr std::chrono::milliseconds kQuietTime{1000};
  static constexpr std::chrono::milliseconds kAnswerWait{30000};

  struct Candidate {
    std::string peer;  // the client's address
    ClientSession::IdleRecord idle;
  };

  // The index in `candidates` of the connection to ask, or none.
  static std::optional<std::size_t> Choose(const std::vector<Candidate>& candidates,
                                           Clock::TimePoint now);
};

}  // namespace qv
