#pragma once

#include <cstdint>
#include <optional>

namespace qv {

// Faults the emulator injects, set by control commands.
//
// Threading: the request loop only.
class FaultPlan {
 public:
  void FailNext(uint32_t count) { m_failNext = count; }
  void ShortNext(uint32_t bytes, uint32_t count) {
    m_shortBytes = bytes;
    m_shortCount = count;
  }
  void SetDelayMs(uint32_t ms) { m_delayMs = ms; }
  void Reset() { *this = FaultPlan(); }

  // True (and counts it) when this request is to fail.
  bool TakeFailure();
  // The most a READ/WRITE BUFFER may move this time, when it is to be short.
  std::optional<uint32_t> TakeShortLimit();
  uint32_t DelayMs() const { return m_delayMs; }

 private:
  uint32_t m_failNext = 0;
  uint32_t m_shortBytes = 0;
  uint32_t m_shortCount = 0;
  uint32_t m_delayMs = 0;
};

}  // namespace qv
