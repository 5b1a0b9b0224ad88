/*
 * Counts down the planned faults: a Take call uses up one until its count is zero.
 */
#include "emulator/fault_plan.h"

namespace qv {

bool FaultPlan::TakeFailure() {
  if (m_failNext == 0) return false;
  --m_failNext;
  return true;
}

std::optional<uint32_t> FaultPlan::TakeShortLimit() {
  if (m_shortCount == 0) return std::nullopt;
  --m_shortCount;
  return m_shortBytes;
}

}  // namespace qv
