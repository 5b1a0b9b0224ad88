#pragma once

#include <cstdint>
#include <optional>

namespace qv {

// Faults the emulator injects, set by control commands.
//
// Threading: the request loop only.
class FaultPlan {
 public:
  void FailNext(uint32_t count) { failNext_ = count; }
  void ShortNext(uint32_t bytes, uint32_t count) {
    shortBytes_ = bytes;
    shortCount_ = count;
  }
  void SetDelayMs(uint32_t ms) { delayMs_ = ms; }
  void Reset() { *this = FaultPlan(); }

  // True (and counts it) when this request is to fail.
  bool TakeFailure();
  // The most a READ/WRITE BUFFER may move this time, when it is to be short.
  std::optional<uint32_t> TakeShortLimit();
  uint32_t DelayMs() const { return delayMs_; }

 private:
  uint32_t failNext_ = 0;
  uint32_t shortBytes_ = 0;
  uint32_t shortCount_ = 0;
  uint32_t delayMs_ = 0;
};

}  // namespace qv
