/*
 * Turns a request image into a reply by passing it through a fixed sequence: format check,
 * injected failure, device lookup, then the inquiry or buffer handler. The device table is built
 * once from the layout, and only controllers get an object behind them. Each stage that ends a
 * request also leaves a verdict text, which goes to the trace and not to the caller. The outer
 * step adds what applies to every request whatever its outcome: counting, delay and tracing. The
 * buffer handler relies on the sizes having been checked first.
 */
#include "emulator/request_processor.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "emulator/inquiry_data.h"
#include "emulator/request_checker.h"
#include "platform/scsi_request_header.h"

namespace qv {

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint32_t kBufferHeader = 60;

// A failed reply carries a code and no bytes.
EmulatorReply Failure(uint32_t result) {
  EmulatorReply reply;
  reply.result = result;
  return reply;
}

}  // namespace

RequestProcessor::RequestProcessor(const EmulatorLayout& layout,
                                   const BufferServiceRegistry& registry, TraceLog& trace)
    : m_trace(trace) {
  // Ordinals run on across ports and are used up by controllers alone. Within a port the order is
  // path, then target, regardless of the order in the layout: a disk at 0/0 and controllers at 1/0
  // and 0/1 give the controller at 0/1 ordinal 0 and the one at 1/0 ordinal 1.
  uint32_t ordinal = 0;
  for (const auto& [port, devices] : layout.Ports()) {
    std::vector<Device>& played = m_ports[port];
    std::vector<EmulatedDevice> ordered = devices;
    std::sort(ordered.begin(), ordered.end(), [](const EmulatedDevice& a, const EmulatedDevice& b) {
      return std::tie(a.pathId, a.targetId) < std::tie(b.pathId, b.targetId);
    });
    for (const EmulatedDevice& device : ordered) {
      Device entry{device, nullptr};
      if (device.IsController()) {
        ControllerPlace place{port, device.pathId, device.targetId, ordinal++};
        entry.controller = std::make_unique<EmulatedController>(place, registry);
      }
      played.push_back(std::move(entry));
    }
  }
}

EmulatorReply RequestProcessor::Process(uint32_t port, const uint8_t* image, uint32_t inSize,
                                        uint32_t outSize) {
  ++m_counters.requests;
  std::string verdict;
  EmulatorReply reply = Answer(port, image, inSize, outSize, &verdict);
  // Refused images have their own counter; injected failures, absent devices, unsupported requests
  // and service errors all count as failed.
  if (reply.result == kResultRefused) {
    ++m_counters.refused;
  } else if (reply.result != kResultDone) {
    ++m_counters.failed;
  }
  reply.delayMs = m_faults.DelayMs();
  // Recorded after answering because the trace line ends with the verdict.
  m_trace.Record(port, image, inSize, outSize, verdict);
  return reply;
}

EmulatorReply RequestProcessor::Answer(uint32_t port, const uint8_t* image, uint32_t inSize,
                                       uint32_t outSize, std::string* verdict) {
  // A malformed image returns here and so never reaches TakeFailure below.
  if (std::string fault = CheckRequestImage(image, inSize, outSize); !fault.empty()) {
    *verdict = "refused " + fault;
    return Failure(kResultRefused);
  }
  // Asked before the device lookup, so an injected failure can also hit an address where no device
  // exists.
  if (m_faults.TakeFailure()) {
    *verdict = "failed injected";
    return Failure(kResultInjectedFailure);
  }
  const ScsiRequestHeader header = ScsiRequestHeader::Decode(image);
  Device* device = Find(port, header.pathId, header.targetId, header.lun);
  if (device == nullptr) {
    *verdict = "failed no-device";
    return Failure(kResultNoDevice);
  }
  // Handled before the controller test, since ordinary devices answer an inquiry too.
  if (header.cdb[0] == kInquiry) return Inquiry(*device, image, verdict);
  if (!device->controller) {
    *verdict = "failed unsupported";
    return Failure(kResultUnsupported);
  }
  return Buffer(*device, image, outSize, verdict);
}

EmulatorReply RequestProcessor::Inquiry(const Device& device, const uint8_t* image,
                                        std::string* verdict) {
  const std::array<uint8_t, 96> data = MakeInquiryData(device.layout);
  EmulatorReply reply;
  // Sized once and filled in place: growing the vector by insert() trips a
  // false array-bounds warning of g++ 12 at -O2.
  reply.bytes.resize(ScsiRequestHeader::kSize + data.size());
  // The request header is echoed unchanged in front of the data; 44 + 96 bytes make up the 140
  // that the checker demands as output size.
  std::memcpy(reply.bytes.data(), image, ScsiRequestHeader::kSize);
  std::memcpy(reply.bytes.data() + ScsiRequestHeader::kSize, data.data(), data.size());
  *verdict = "ok moved=96";
  return reply;
}

EmulatorReply RequestProcessor::Buffer(Device& device, const uint8_t* image, uint32_t outSize,
                                       std::string* verdict) {
  ScsiRequestHeader header = ScsiRequestHeader::Decode(image);
  const uint8_t bufferId = header.cdb[2];
  const uint8_t instanceId = header.cdb[3];
  uint32_t length = header.dataTransferLength;
  // The limit shortens the transfer but not the reply: a read of 2048 bytes with a limit of 512
  // offers the service 512 bytes, and the reply keeps its 2108 bytes with the rest zero.
  if (std::optional<uint32_t> limit = m_faults.TakeShortLimit()) length = std::min(length, *limit);
  const bool writing = header.cdb[0] == kWriteBuffer;
  EmulatorReply reply;
  // A write returns only the 60 bytes before the data. A read returns outSize bytes, which the
  // checker has matched to length + 60, so the service has room for the whole length.
  reply.bytes.assign(writing ? kBufferHeader : outSize, 0);
  int32_t moved = writing
      ? device.controller->Write(bufferId, instanceId, image + kBufferHeader, length)
      : device.controller->Read(bufferId, instanceId, reply.bytes.data() + kBufferHeader, length);
  if (moved < 0) {
    // The result code is the one used for injected failures, so only the verdict in the trace
    // tells the two apart.
    const std::string reason = device.controller->TakeFailureReason(bufferId);
    *verdict = reason.empty() ? "failed service" : "failed service: " + reason;
    return Failure(kResultInjectedFailure);
  }
  // The caller learns the number of bytes actually moved from this field of the returned header.
  header.dataTransferLength = static_cast<uint32_t>(moved);
  header.Encode(reply.bytes.data());
  *verdict = "ok moved=" + std::to_string(moved);
  return reply;
}

RequestProcessor::Device* RequestProcessor::Find(uint32_t port, uint8_t pathId,
                                                 uint8_t targetId, uint8_t lun) {
  auto found = m_ports.find(port);
  if (found == m_ports.end()) return nullptr;
  for (Device& device : found->second) {
    const EmulatedDevice& at = device.layout;
    if (at.pathId == pathId && at.targetId == targetId && at.lun == lun) return &device;
  }
  return nullptr;
}

EmulatedController* RequestProcessor::ControllerAt(uint32_t port, uint8_t pathId,
                                                   uint8_t targetId) {
  // The lookup is fixed to LUN 0. An ordinary device gives null just as an empty address does,
  // because its controller pointer is null.
  Device* device = Find(port, pathId, targetId, 0);
  return device != nullptr ? device->controller.get() : nullptr;
}

}  // namespace qv
