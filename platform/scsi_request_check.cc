#include "platform/scsi_request_check.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qv {

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint8_t kReadBuffer = 0x3C;

// CDB length of an operation code's group; 0 when the group has none fixed.
uint8_t GroupLength(uint8_t opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 0;
  }
}

bool FitsIn(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset >= ScsiRequestHeader::kSize && offset + size <= limit;
}

PlatformError MalformedRequest(const char* why) {
  return PlatformError(PlatformError::Category::kRequest, 0,
                       std::string("malformed request: ") + why);
}

}  // namespace

std::optional<ScsiCommand> BuildScsiCommand(const ScsiRequestHeader& header) {
  if (header.cdbLength == 0 || header.cdbLength > sizeof(header.cdb)) return std::nullopt;
  const uint8_t opcode = header.cdb[0];
  uint8_t length = GroupLength(opcode);
  if (length == 0) length = header.cdbLength;
  if (length > header.cdbLength) return std::nullopt;
  ScsiCommand command;
  command.length = length;
  std::memcpy(command.bytes, header.cdb, length);
  if (opcode == kInquiry && command.bytes[3] == 0 && command.bytes[4] == 0) {
    const uint32_t allocation = std::min<uint32_t>(header.dataTransferLength, 0xFFFF);
    command.bytes[3] = static_cast<uint8_t>(allocation >> 8);
    command.bytes[4] = static_cast<uint8_t>(allocation);
  }
  return command;
}

ScsiDataFlow DataFlowOf(const ScsiRequestHeader& header) {
  if (header.dataTransferLength == 0) return ScsiDataFlow::kNone;
  switch (header.cdb[0]) {
    case kInquiry:
    case kReadBuffer: return ScsiDataFlow::kFromDevice;
    case kWriteBuffer: return ScsiDataFlow::kToDevice;
    default: break;
  }
  switch (header.dataIn) {
    case ScsiRequestHeader::kDataOut: return ScsiDataFlow::kToDevice;
    case ScsiRequestHeader::kDataIn: return ScsiDataFlow::kFromDevice;
    default: return ScsiDataFlow::kNone;
  }
}

PlatformError CheckScsiRequest(const uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                               CheckedScsiRequest* checked) {
  if (buffer == nullptr || inSize < ScsiRequestHeader::kSize ||
      outSize < ScsiRequestHeader::kSize) {
    return MalformedRequest("shorter than its header");
  }
  const ScsiRequestHeader header = ScsiRequestHeader::Decode(buffer);
  if (header.length != ScsiRequestHeader::kSize) return MalformedRequest("header Length is not 44");
  std::optional<ScsiCommand> command = BuildScsiCommand(header);
  if (!command) return MalformedRequest("CdbLength does not fit the command");
  const ScsiDataFlow flow = DataFlowOf(header);
  const uint32_t dataLimit = flow == ScsiDataFlow::kToDevice ? inSize : outSize;
  if (header.dataTransferLength > 0 &&
      !FitsIn(header.dataBufferOffset, header.dataTransferLength, dataLimit)) {
    return MalformedRequest("data area outside the buffer");
  }
  if (header.senseInfoLength > 0 &&
      !FitsIn(header.senseInfoOffset, header.senseInfoLength, outSize)) {
    return MalformedRequest("sense area outside the buffer");
  }
  checked->header = header;
  checked->command = *command;
  checked->flow = flow;
  return PlatformError();
}

}  // namespace qv
