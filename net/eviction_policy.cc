#include "net/eviction_policy.h"

namespace qv {
namespace {

// True when `a` should leave before `b`.
bool LeavesBefore(const ClientSession::IdleRecord& a, const ClientSession::IdleRecord& b) {
  return a.since < b.since;
}

}  // namespace

std::optional<std::size_t> EvictionPolicy::Choose(const std::vector<Candidate>& candidates) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ClientSession::IdleRecord& idle = candidates[i].idle;
    if (idle.leaving) return std::nullopt;
    if (!idle.tracked || !idle.idle) continue;
    if (!chosen || LeavesBefore(idle, candidates[*chosen].idle)) chosen = i;
  }
  return chosen;
}

}  // namespace qv
