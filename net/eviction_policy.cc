#include "net/eviction_policy.h"

#include <algorithm>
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

// A client trickling bytes: browser bytes written in kTricklePieces pieces
// or more, the first of them unanswered for kQuietTime, slower than
// kTrickleBytesPerSecond on average (a request that arrives in a piece or
// two, is answered at once or is an upload in full flow is no trickle).
bool Trickles(const ClientSession::IdleRecord& idle, Clock::TimePoint now) {
  if (idle.activity != Activity::kStreaming || !idle.awaitingAnswer) return false;
  if (idle.unansweredPieces < EvictionPolicy::kTricklePieces) return false;
  const auto awaited =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - idle.awaitingSince);
  return awaited >= EvictionPolicy::kQuietTime &&
         idle.unansweredBytes * 1000 <
             EvictionPolicy::kTrickleBytesPerSecond * static_cast<uint64_t>(awaited.count());
}

// A trickling stream that may give its slot to a newcomer: the far end has
// never answered it (it moves bytes one way only) and no side moves bytes
// right now.
bool TricklingOneWay(const ClientSession::IdleRecord& idle, Clock::TimePoint now) {
  return Trickles(idle, now) && !idle.answered && idle.transfers == 0;
}

using Slots = std::map<std::string, std::size_t>;

Slots SlotsOfEachPeer(const std::vector<EvictionPolicy::Candidate>& candidates) {
  Slots slots;
  for (const EvictionPolicy::Candidate& candidate : candidates) ++slots[candidate.peer];
  return slots;
}

bool AnyLeaving(const std::vector<EvictionPolicy::Candidate>& candidates) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [](const EvictionPolicy::Candidate& c) { return c.idle.leaving; });
}

// The connection to ask among those of `onlyPeer` (null: of everyone): the
// address holding the most slots first; in it those that may be asked by
// the rules of Choose before (with `tricklersToo`) trickling ones; among
// equals the one quiet longest, or trickling longest.
std::optional<std::size_t> Best(const std::vector<EvictionPolicy::Candidate>& candidates,
                                const Slots& slots, Clock::TimePoint now,
                                const std::string* onlyPeer, bool tricklersToo) {
  struct Rank {
    std::size_t slots;
    int tier;
    Clock::TimePoint since;
  };
  std::optional<std::size_t> chosen;
  Rank best{};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const EvictionPolicy::Candidate& candidate = candidates[i];
    if (onlyPeer != nullptr && candidate.peer != *onlyPeer) continue;
    const std::size_t peerSlots = slots.at(candidate.peer);
    Rank rank{peerSlots, 0, candidate.idle.since};
    if (!MayBeAsked(candidate.idle, peerSlots, now)) {
      if (!tricklersToo || peerSlots < 2 || !TricklingOneWay(candidate.idle, now)) continue;
      rank = {peerSlots, 1, candidate.idle.awaitingSince};
    }
    const bool better = !chosen || rank.slots > best.slots ||
                        (rank.slots == best.slots &&
                         (rank.tier < best.tier ||
                          (rank.tier == best.tier && rank.since < best.since)));
    if (!better) continue;
    chosen = i;
    best = rank;
  }
  return chosen;
}

}  // namespace

std::optional<std::size_t> EvictionPolicy::Choose(const std::vector<Candidate>& candidates,
                                                  Clock::TimePoint now) {
  if (AnyLeaving(candidates)) return std::nullopt;
  return Best(candidates, SlotsOfEachPeer(candidates), now, nullptr, false);
}

EvictionPolicy::Admission EvictionPolicy::Admit(const std::vector<Candidate>& holders,
                                                const std::string& peer, Clock::TimePoint now) {
  using Verdict = Admission::Verdict;
  if (AnyLeaving(holders)) return {Verdict::kWait};
  const Slots slots = SlotsOfEachPeer(holders);
  const auto own = slots.find(peer);
  const bool hoarding = own != slots.end() && 4 * own->second > holders.size();
  if (!hoarding) {
    const std::optional<std::size_t> chosen = Best(holders, slots, now, nullptr, true);
    return chosen ? Admission{Verdict::kAsk, *chosen} : Admission{Verdict::kWait};
  }
  if (const std::optional<std::size_t> chosen = Best(holders, slots, now, &peer, false)) {
    return {Verdict::kAsk, *chosen};
  }
  const bool allOwnTrickle =
      std::all_of(holders.begin(), holders.end(),
                  [&](const Candidate& c) { return c.peer != peer || Trickles(c.idle, now); });
  return allOwnTrickle ? Admission{Verdict::kRefuse} : Admission{Verdict::kWait};
}

}  // namespace qv
