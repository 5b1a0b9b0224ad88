/*
 * Carries a SCSI request held in a byte buffer to a Linux sg node and writes the result back into
 * the same buffer. PassThrough decodes the header, checks sizes and offsets, derives the command
 * bytes and direction, finds and opens the node, then leaves the SG_IO call and the write-back to
 * Run. The checks come before the lookup, so a malformed request opens no device. The port's mutex
 * is held from the first check to the write-back.
 */
#include "platform/scsi_generic_backend.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint8_t kReadBuffer = 0x3C;
constexpr uint8_t kDriverSense = 0x08;  // "sense data present", not an error
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kStatusConditionMet = 0x04;
constexpr uint8_t kSenseNoSense = 0x0;
constexpr uint8_t kSenseRecovered = 0x1;

// CDB length of an operation code's group; 0 when the group has none fixed.
uint8_t GroupLength(uint8_t opcode) {
  // The top three bits are the group: 0x12 >> 5 is 0, giving 6 bytes, and 0x3B >> 5 is 1, giving
  // 10.
  switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 0;
  }
}

// Descriptor sense (0x72, 0x73) has the key in byte 1, fixed sense (0x70, 0x71) in byte 2. The -1
// for absent, short or unknown sense equals no key, so ClassifySgResult takes it for a device
// error.
int SenseKey(const uint8_t* sense, uint8_t length) {
  if (sense == nullptr || length < 3) return -1;
  const uint8_t code = sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) return sense[1] & 0x0F;
  if (code == 0x70 || code == 0x71) return sense[2] & 0x0F;
  return -1;
}

// The 64-bit parameters keep 32-bit values from wrapping: 0xFFFFFFF0 + 32 is 0x100000010, not 16.
// An area may end exactly at the limit but may not overlap the header.
bool FitsIn(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset >= ScsiRequestHeader::kSize && offset + size <= limit;
}

class ScsiGenericPort : public ScsiPort {
 public:
  ScsiGenericPort(uint32_t host, std::string sysfsRoot, std::string devRoot,
                  std::shared_ptr<SgIoDriver> driver)
      : m_host(host), m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)),
        m_driver(std::move(driver)) {}

  bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Both sizes must cover the header, because Decode reads it here and Run encodes it back.
    if (buffer == nullptr || inSize < ScsiRequestHeader::kSize ||
        outSize < ScsiRequestHeader::kSize) {
      return false;
    }
    ScsiRequestHeader header = ScsiRequestHeader::Decode(buffer);
    if (header.length != ScsiRequestHeader::kSize) return false;
    std::optional<SgCommand> command = BuildSgCommand(header);
    if (!command) return false;
    const int direction = SgDirection(header);
    // Outgoing data must lie in the input part of the buffer, incoming data in the output part. An
    // INQUIRY may therefore pass 44 bytes in and have its data area beyond them.
    const uint32_t dataLimit = direction == SG_DXFER_TO_DEV ? inSize : outSize;
    if (header.dataTransferLength > 0 &&
        !FitsIn(header.dataBufferOffset, header.dataTransferLength, dataLimit)) {
      return false;
    }
    if (header.senseInfoLength > 0 &&
        !FitsIn(header.senseInfoOffset, header.senseInfoLength, outSize)) {
      return false;
    }
    std::string node = FindNode(header);
    if (node.empty()) return false;
    UniqueFd device = m_driver->OpenDevice(node);
    if (!device.Valid()) return false;
    return Run(buffer, header, *command, direction, device.Get());
  }

 private:
  bool Run(uint8_t* buffer, ScsiRequestHeader& header, SgCommand& command,
           int direction, int fd) {
    uint8_t* sense = header.senseInfoLength > 0 ? buffer + header.senseInfoOffset : nullptr;
    sg_io_hdr_t request{};
    request.interface_id = 'S';
    request.dxfer_direction = direction;
    request.cmd_len = command.length;
    request.cmdp = command.bytes;
    request.dxfer_len = header.dataTransferLength;
    request.dxferp = header.dataTransferLength > 0 ? buffer + header.dataBufferOffset : nullptr;
    request.mx_sb_len = header.senseInfoLength;
    request.sbp = sense;
    // The header counts seconds, SG_IO milliseconds: 2 becomes 2000, and 0 is raised to one
    // second. The upper bound keeps the product within 32 bits.
    request.timeout = std::clamp<uint32_t>(header.timeOutValue, 1, 3600) * 1000;
    const int error = m_driver->Execute(fd, request);
    const SgOutcome outcome = ClassifySgResult(error, request, sense);
    // After a failed ioctl the result fields hold no answer, so the header in the buffer stays as
    // it was. The other failures go on, so that the caller gets status and sense along with false.
    if (error != 0) return false;
    header.scsiStatus = request.status;
    header.senseInfoLength = std::min<uint8_t>(request.sb_len_wr, header.senseInfoLength);
    // resid is the part not transferred: 96 bytes with resid 60 report 36. Clamping keeps the
    // subtraction from wrapping when resid is negative or exceeds the length.
    const int resid = std::clamp<int>(request.resid, 0, static_cast<int>(request.dxfer_len));
    header.dataTransferLength = request.dxfer_len - static_cast<uint32_t>(resid);
    // Data and sense are already in place, since dxferp and sbp point into the buffer; only the
    // header remains to be written.
    header.Encode(buffer);
    return outcome == SgOutcome::kGood;
  }

  // The sg node whose device address is host:path:target:lun, or "".
  std::string FindNode(const ScsiRequestHeader& header) const {
    const std::string wanted = std::to_string(m_host) + ":" + std::to_string(header.pathId) +
                               ":" + std::to_string(header.targetId) + ":" +
                               std::to_string(header.lun);
    std::error_code failure;
    fs::directory_iterator entries(fs::path(m_sysfsRoot) / "class/scsi_generic", failure);
    if (failure) return "";
    for (const fs::directory_entry& entry : entries) {
      // Only the link's text is read, so its target need not resolve; the last component is the
      // address, such as 3:0:1:0. An entry without the link is skipped.
      fs::path link = fs::read_symlink(entry.path() / "device", failure);
      if (failure) continue;
      if (link.filename() == wanted) return (fs::path(m_devRoot) / entry.path().filename()).string();
    }
    return "";
  }

  const uint32_t m_host;
  const std::string m_sysfsRoot;
  const std::string m_devRoot;
  std::shared_ptr<SgIoDriver> m_driver;
  std::mutex m_mutex;  // one request at a time on this port
};

}  // namespace

int SgDirection(const ScsiRequestHeader& header) {
  if (header.dataTransferLength == 0) return SG_DXFER_NONE;
  switch (header.cdb[0]) {
    case kInquiry:
    case kReadBuffer: return SG_DXFER_FROM_DEV;
    case kWriteBuffer: return SG_DXFER_TO_DEV;
    default: break;
  }
  switch (header.dataIn) {
    case ScsiRequestHeader::kDataOut: return SG_DXFER_TO_DEV;
    case ScsiRequestHeader::kDataIn: return SG_DXFER_FROM_DEV;
    default: return SG_DXFER_NONE;
  }
}

std::optional<SgCommand> BuildSgCommand(const ScsiRequestHeader& header) {
  if (header.cdbLength == 0 || header.cdbLength > sizeof(header.cdb)) return std::nullopt;
  const uint8_t opcode = header.cdb[0];
  uint8_t length = GroupLength(opcode);
  if (length == 0) length = header.cdbLength;
  // A longer CdbLength is cut, so an INQUIRY declared as 10 bytes goes out as 6; a shorter one
  // would send bytes the request never declared.
  if (length > header.cdbLength) return std::nullopt;
  SgCommand command;
  command.length = length;
  std::memcpy(command.bytes, header.cdb, length);
  // Bytes 3 and 4 take the length high byte first, capped at 0xFFFF: 96 becomes 0, 96. Only the
  // copy changes, so the request keeps its own CDB.
  if (opcode == kInquiry && command.bytes[3] == 0 && command.bytes[4] == 0) {
    const uint32_t allocation = std::min<uint32_t>(header.dataTransferLength, 0xFFFF);
    command.bytes[3] = static_cast<uint8_t>(allocation >> 8);
    command.bytes[4] = static_cast<uint8_t>(allocation);
  }
  return command;
}

SgOutcome ClassifySgResult(int ioctlErrno, const sg_io_hdr_t& done, const uint8_t* sense) {
  if (ioctlErrno != 0) return SgOutcome::kIoctlFailed;
  if (done.host_status != 0) return SgOutcome::kHostError;
  // The sense-present bit is masked out, so 0x08 passes on to the device status while 0x06 fails
  // here.
  if ((done.driver_status & ~kDriverSense) != 0) return SgOutcome::kDriverError;
  switch (done.status) {
    case kStatusGood:
    case kStatusConditionMet: return SgOutcome::kGood;
    case kStatusCheckCondition: {
      const int key = SenseKey(sense, done.sb_len_wr);
      return key == kSenseNoSense || key == kSenseRecovered ? SgOutcome::kGood
                                                            : SgOutcome::kDeviceError;
    }
    default: return SgOutcome::kDeviceError;
  }
}

ScsiGenericBackend::ScsiGenericBackend(std::string sysfsRoot, std::string devRoot,
                                       std::shared_ptr<SgIoDriver> driver)
    : m_sysfsRoot(std::move(sysfsRoot)), m_devRoot(std::move(devRoot)), m_driver(std::move(driver)) {}

std::unique_ptr<ScsiPort> ScsiGenericBackend::Open(uint32_t portNumber) {
  std::error_code failure;
  fs::path host = fs::path(m_sysfsRoot) / "class/scsi_host" / ("host" + std::to_string(portNumber));
  // With the error_code overload a failed lookup returns null instead of throwing.
  if (!fs::exists(host, failure)) return nullptr;
  return std::make_unique<ScsiGenericPort>(portNumber, m_sysfsRoot, m_devRoot, m_driver);
}

}  // namespace qv
