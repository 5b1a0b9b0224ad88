#include "emulator/fault_plan.h"

namespace qv {

bool FaultPlan::TakeFailure() {
  if (failNext_ == 0) return false;
  --failNext_;
  return true;
}

std::optional<uint32_t> FaultPlan::TakeShortLimit() {
  if (shortCount_ == 0) return std::nullopt;
  --shortCount_;
  return shortBytes_;
}

}  // namespace qv
