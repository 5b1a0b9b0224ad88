/*
 * Picks at most one connection to ask to leave, working only from the records passed in. Choose
 * first counts how many slots each peer holds, then puts each record through MayBeAsked and keeps
 * the best one that passes. The count serves twice: some activities may be asked only when the
 * peer holds more than one slot, and a larger count wins the ranking.
 */
#include "net/eviction_policy.h"

#include <map>

namespace qv {
namespace {

using Activity = ClientSession::Activity;

bool QuietFor(const ClientSession::IdleRecord& idle, Clock::TimePoint now) {
  return now - idle.since >= EvictionPolicy::kQuietTime;
}

bool AnswerOverdue(const ClientSession::IdleRecord& idle, Clock::TimePoint now) {
  // awaitingSince counts only while awaitingAnswer is set. At second 100, a wait begun at 70 is
  // overdue and one begun at 71 is not.
  return idle.awaitingAnswer && now - idle.awaitingSince >= EvictionPolicy::kAnswerWait;
}

bool InFlight(const ClientSession::IdleRecord& idle, Clock::TimePoint now) {
  return idle.transfers != 0 || (idle.awaitingAnswer && !AnswerOverdue(idle, now));
}

bool StreamMayBeAsked(const ClientSession::IdleRecord& idle, std::size_t slotsOfPeer,
                      Clock::TimePoint now) {
  // Past this test no transfer runs and any awaited answer is overdue, so silence alone is enough
  // below, even for a peer with one slot.
  if (InFlight(idle, now)) return false;
  // A client that keeps trickling bytes the far end never answers is not
  // quiet, but holds its slots as surely as a silent one.
  return QuietFor(idle, now) || (slotsOfPeer > 1 && AnswerOverdue(idle, now));
}

bool MayBeAsked(const ClientSession::IdleRecord& idle, std::size_t slotsOfPeer,
                Clock::TimePoint now) {
  switch (idle.activity) {
    case Activity::kIdle:
      return true;
    case Activity::kStreaming:
      return StreamMayBeAsked(idle, slotsOfPeer, now);
    case Activity::kOpened:
    case Activity::kRequest:
      return slotsOfPeer > 1 && QuietFor(idle, now);
    case Activity::kResponse:
    case Activity::kUnreported:
      return false;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> EvictionPolicy::Choose(const std::vector<Candidate>& candidates,
                                                  Clock::TimePoint now) {
  std::map<std::string, std::size_t> slots;
  // The counts must be complete before the ranking starts, since both eligibility and order depend
  // on them.
  for (const Candidate& candidate : candidates) {
    if (candidate.idle.leaving) return std::nullopt;
    ++slots[candidate.peer];
  }
  std::optional<std::size_t> chosen;
  std::size_t chosenSlots = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    const std::size_t peerSlots = slots[candidate.peer];
    if (!MayBeAsked(candidate.idle, peerSlots, now)) continue;
    // The test of `chosen` comes first because the last operand dereferences it. The strict `<`
    // keeps the earlier index when count and start are equal.
    const bool better = !chosen || peerSlots > chosenSlots ||
                        (peerSlots == chosenSlots &&
                         candidate.idle.since < candidates[*chosen].idle.since);
    if (!better) continue;
    chosen = i;
    chosenSlots = peerSlots;
  }
  return chosen;
}

}  // namespace qv
