#pragma once

#include <cstdint>
#include <optional>

#include "platform/platform_error.h"
#include "platform/scsi_request_header.h"

namespace qv {

// What every pass-through backend checks and derives from a request image
// before it hands the command to its system.

// The CDB bytes actually sent for a request: the length the operation code's
// group implies (6 for INQUIRY, 10 for READ/WRITE BUFFER); for an INQUIRY
// whose allocation length is 0, the request's DataTransferLength instead (a
// standard device answers allocation length 0 with no data). Nothing when the
// header's CdbLength is shorter than the group implies.
struct ScsiCommand {
  uint8_t bytes[16] = {};
  uint8_t length = 0;
};
std::optional<ScsiCommand> BuildScsiCommand(const ScsiRequestHeader& header);

// Which way the data goes: from the operation code (INQUIRY and READ BUFFER
// from the device, WRITE BUFFER to it) because the images carry DataIn 1 for
// both; other codes follow DataIn. No data means no transfer.
enum class ScsiDataFlow { kNone, kFromDevice, kToDevice };
ScsiDataFlow DataFlowOf(const ScsiRequestHeader& header);

// One request image, checked against its buffer.
struct CheckedScsiRequest {
  ScsiRequestHeader header;
  ScsiCommand command;
  ScsiDataFlow flow = ScsiDataFlow::kNone;
};

// Checks the image of `inSize` bytes in, `outSize` out: a header of Length
// 44, a command that fits CdbLength, data and sense areas inside the buffer.
// A kRequest failure ("malformed request: ...") otherwise.
PlatformError CheckScsiRequest(const uint8_t* buffer, uint32_t inSize, uint32_t outSize,
                               CheckedScsiRequest* checked);

}  // namespace qv
