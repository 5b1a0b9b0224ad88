#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// A server of relayed streams instead takes the waiting client in and
// judges it by its address (Admit), so that clients that trickle bytes the
// far end never answers cannot keep others out. A stream trickles when its
// browser's bytes have gone out in kTricklePieces pieces or more, slower
// than kTrickleBytesPerSecond, and the first of them has awaited the far
// end's answer for kQuietTime.
// - A newcomer whose address already holds more than a quarter of the
//   slots may only take the slot of one of its own address's connections
//   that may be asked as above. It is closed at once when every one of
//   them trickles; otherwise it waits as a client waiting to be accepted
//   did (its own answer in progress or quiet stream frees a slot).
// - Any other newcomer takes a slot as above, and where nobody may be asked
//   so, the slot of the trickling stream of the address holding the most
//   slots (more than one) that has trickled the longest: never one that
//   the far end has answered (one that moves bytes both ways) or that moves
//   bytes right now.
//
// The records' times and `now` must come from the same clock.
//
// Threading: stateless.
class EvictionPolicy {
 public:
  static constexpr std::chrono::milliseconds kQuietTime{1000};
  static constexpr std::chrono::milliseconds kAnswerWait{30000};
  static constexpr int kTricklePieces = 3;
  static constexpr uint64_t kTrickleBytesPerSecond = 1024;

  struct Candidate {
    std::string peer;  // the client's address
    ClientSession::IdleRecord idle;
  };

  // What becomes of a newcomer judged by Admit.
  struct Admission {
    enum class Verdict {
      kAsk,     // the connection at `index` is asked to leave; the newcomer takes its slot
      kWait,    // nobody goes now; the newcomer is judged again when a step has passed
      kRefuse,  // the newcomer is closed
    };
    Verdict verdict = Verdict::kWait;
    std::size_t index = 0;
    bool operator==(const Admission&) const = default;
  };

  // The index in `candidates` of the connection to ask, or none.
  static std::optional<std::size_t> Choose(const std::vector<Candidate>& candidates,
                                           Clock::TimePoint now);
  // A newcomer from `peer`, taken in while every slot is taken: `holders`
  // are the connections in the slots (their number is the number of slots).
  static Admission Admit(const std::vector<Candidate>& holders, const std::string& peer,
                         Clock::TimePoint now);
};

}  // namespace qv
