#include "platform/scsi_pass_through_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/scsi_request_check.h"

namespace qv {

namespace {

using Category = PlatformError::Category;

constexpr uint8_t kCheckCondition = 0x02;
// SCSI_IOCTL_DATA_OUT, _IN and _UNSPECIFIED.
constexpr uint8_t kDirectionOut = 0;
constexpr uint8_t kDirectionIn = 1;
constexpr uint8_t kDirectionNone = 2;

void StoreLe16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}

void StoreLe64(uint8_t* bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t DirectionOf(ScsiDataFlow flow) {
  switch (flow) {
    case ScsiDataFlow::kFromDevice: return kDirectionIn;
    case ScsiDataFlow::kToDevice: return kDirectionOut;
    case ScsiDataFlow::kNone: break;
  }
  return kDirectionNone;
}

// What a completed request's status says: GOOD, or why not.
PlatformError JudgeStatus(uint8_t status, const uint8_t* sense, uint32_t senseLength) {
  if (status == 0) return PlatformError();
  char text[64];
  if (status == kCheckCondition && senseLength >= 3) {
    const uint8_t key = sense[2] & 0x0F;
    std::snprintf(text, sizeof text, "CHECK CONDITION, sense key 0x%x", key);
    return PlatformError(Category::kSenseKey, key, text);
  }
  std::snprintf(text, sizeof text, "device status 0x%02x", status);
  return PlatformError(Category::kDeviceStatus, status, text);
}

class ScsiPassThroughPort : public ScsiPort {
 public:
  explicit ScsiPassThroughPort(std::unique_ptr<ScsiPortDevice> device)
      : m_device(std::move(device)) {}

  bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    return !Execute(buffer, inSize, outSize).IsFailure();
  }

  PassThroughResult Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    CheckedScsiRequest checked;
    PlatformError malformed = CheckScsiRequest(buffer, inSize, outSize, &checked);
    if (malformed.IsFailure()) return malformed;
    ScsiRequestHeader& header = checked.header;
    uint8_t* data = Stage(buffer, checked);
    std::vector<uint8_t> request = Build(checked, data);
    const uint32_t error = m_device->PassThroughDirect(request.data(),
                                                       static_cast<uint32_t>(request.size()));
    if (error != 0) {
      return PassThroughResult(Category::kTransport, static_cast<int>(error),
                               "DeviceIoControl failed: error " + std::to_string(error));
    }
    const uint8_t* sense = request.data() + ScsiPassThroughDirect::kHeaderSize;
    header.scsiStatus = request[2];
    header.senseInfoLength = std::min(request[7], header.senseInfoLength);
    header.dataTransferLength = std::min(LoadLe32(request.data() + 12), header.dataTransferLength);
    if (header.senseInfoLength > 0) {
      std::memcpy(buffer + header.senseInfoOffset, sense, header.senseInfoLength);
    }
    if (checked.flow == ScsiDataFlow::kFromDevice && header.dataTransferLength > 0) {
      std::memcpy(buffer + header.dataBufferOffset, data, header.dataTransferLength);
    }
    header.Encode(buffer);
    return JudgeStatus(header.scsiStatus, sense, header.senseInfoLength);
  }

 private:
  // The port's aligned data buffer for this request, holding the data to
  // send; null when the request moves none.
  uint8_t* Stage(const uint8_t* buffer, const CheckedScsiRequest& checked) {
    const uint32_t length = checked.header.dataTransferLength;
    if (checked.flow == ScsiDataFlow::kNone || length == 0) return nullptr;
    m_data.resize((length + sizeof(uint64_t) - 1) / sizeof(uint64_t));
    auto* data = reinterpret_cast<uint8_t*>(m_data.data());
    if (checked.flow == ScsiDataFlow::kToDevice) {
      std::memcpy(data, buffer + checked.header.dataBufferOffset, length);
    }
    return data;
  }

  static std::vector<uint8_t> Build(const CheckedScsiRequest& checked, uint8_t* data) {
    const ScsiRequestHeader& header = checked.header;
    std::vector<uint8_t> request(ScsiPassThroughDirect::kHeaderSize + header.senseInfoLength, 0);
    StoreLe16(request.data(), ScsiPassThroughDirect::kHeaderSize);
    request[3] = header.pathId;
    request[4] = header.targetId;
    request[5] = header.lun;
    request[6] = checked.command.length;
    request[7] = header.senseInfoLength;
    request[8] = DirectionOf(checked.flow);
    StoreLe32(request.data() + 12, data != nullptr ? header.dataTransferLength : 0);
    StoreLe32(request.data() + 16, std::clamp<uint32_t>(header.timeOutValue, 1, 3600));
    StoreLe64(request.data() + ScsiPassThroughDirect::kDataBufferOffset,
              reinterpret_cast<uintptr_t>(data));
    StoreLe32(request.data() + ScsiPassThroughDirect::kSenseInfoOffsetOffset,
              header.senseInfoLength > 0 ? ScsiPassThroughDirect::kHeaderSize : 0);
    std::memcpy(request.data() + ScsiPassThroughDirect::kCdbOffset, checked.command.bytes,
                checked.command.length);
    return request;
  }

  std::mutex m_mutex;  // one request at a time; guards m_data
  const std::unique_ptr<ScsiPortDevice> m_device;
  std::vector<uint64_t> m_data;  // the data of the request under way, 8-byte aligned
};

}  // namespace

ScsiPassThroughBackend::ScsiPassThroughBackend(std::shared_ptr<ScsiDeviceIo> io)
    : m_io(std::move(io)) {}

std::unique_ptr<ScsiPort> ScsiPassThroughBackend::Open(uint32_t portNumber) {
  std::unique_ptr<ScsiPortDevice> device = m_io->OpenPort(portNumber, nullptr);
  if (!device) return nullptr;
  return std::make_unique<ScsiPassThroughPort>(std::move(device));
}

}  // namespace qv
