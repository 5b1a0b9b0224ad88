#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/emulated_controller.h"
#include "emulator/emulator_layout.h"
#include "emulator/fault_plan.h"
#include "emulator/trace_log.h"

namespace qv {

// Reply codes of the emulator transport (0 = done).
enum EmulatorResult : uint32_t {
  kResultDone = 0,
  kResultInjectedFailure = 1,
  kResultRefused = 2,
  kResultNoDevice = 3,
  kResultUnsupported = 4,
};

struct EmulatorReply {
  uint32_t result = kResultDone;
  std::vector<uint8_t> bytes;  // replaces the start of the caller's buffer
  uint32_t delayMs = 0;        // hold the reply this long
};

struct EmulatorCounters {
  uint64_t requests = 0;
  uint64_t refused = 0;
  uint64_t failed = 0;
};

// Plays every device of a layout: checks each request image, answers
// INQUIRY, routes READ/WRITE BUFFER of controllers to their buffer services,
// applies the fault plan and traces every request.
//
// Threading: the request loop only.
class RequestProcessor {
 public:
  RequestProcessor(const EmulatorLayout& layout, const BufferServiceRegistry& registry,
                   TraceLog& trace);

  EmulatorReply Process(uint32_t port, const uint8_t* image, uint32_t inSize, uint32_t outSize);

  FaultPlan& Faults() { return m_faults; }
  const EmulatorCounters& Counters() const { return m_counters; }
  // The controller behind port/path/target, or null.
  EmulatedController* ControllerAt(uint32_t port, uint8_t pathId, uint8_t targetId);

 private:
  struct Device {
    EmulatedDevice layout;
    std::unique_ptr<EmulatedController> controller;  // null for ordinary devices
  };

  EmulatorReply Answer(uint32_t port, const uint8_t* image, uint32_t inSize, uint32_t outSize,
                       std::string* verdict);
  EmulatorReply Inquiry(const Device& device, const uint8_t* image, std::string* verdict);
  EmulatorReply Buffer(Device& device, const uint8_t* image, uint32_t outSize,
                       std::string* verdict);
  Device* Find(uint32_t port, uint8_t pathId, uint8_t targetId, uint8_t lun);

  std::map<uint32_t, std::vector<Device>> m_ports;
  TraceLog& m_trace;
  FaultPlan m_faults;
  EmulatorCounters m_counters;
};

}  // namespace qv
