#include "controller/controller_channel.h"

#include <cstring>

namespace qv {

ControllerChannel* ControllerChannel::Instance() {
  static ControllerChannel channel(MakeProcessScsiBackend());
  channel.Enumerate();
  return &channel;
}

ControllerChannel::ControllerChannel(std::unique_ptr<ScsiPortBackend> backend,
                                     ProbePrinter printer)
    : backend_(std::move(backend)), printer_(std::move(printer)) {}

ControllerChannel::~ControllerChannel() = default;

void ControllerChannel::Enumerate() { enumerated_ = true; }
bool ControllerChannel::ProbePort(uint32_t) { return false; }
uint32_t ControllerChannel::Count() const { return 0; }
uint8_t ControllerChannel::PathId(uint32_t) const { return 0; }
uint8_t ControllerChannel::TargetId(uint32_t) const { return 0; }
int32_t ControllerChannel::Read(uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t) { return -1; }
int32_t ControllerChannel::Write(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) { return 0; }
bool ControllerChannel::Transfer(uint32_t, std::vector<uint8_t>&) { return false; }

int FindText(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr || *text == '\0') return -1;
  return std::strstr(text, pattern) != nullptr ? 0 : -1;
}

}  // namespace qv
