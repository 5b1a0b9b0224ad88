#include "platform/scsi_emulator_backend.h"

#include <algorithm>
#include <vector>

#include "platform/scsi_request_header.h"
#include "platform/scsi_socket_io.h"

namespace qv {

namespace {

constexpr uint32_t kTimeOutValueOffset = 16;
constexpr int kGraceMs = 1000;

// Seconds the request asks for (when its header holds the field), plus grace.
int ReplyTimeoutMs(const uint8_t* buffer, uint32_t inSize) {
  uint32_t seconds = 2;
  if (inSize >= kTimeOutValueOffset + 4) seconds = LoadLe32(buffer + kTimeOutValueOffset);
  seconds = std::clamp<uint32_t>(seconds, 1, 3600);
  return static_cast<int>(seconds) * 1000 + kGraceMs;
}

}  // namespace

EmulatorScsiBackend::EmulatorScsiBackend(std::string folder) : m_folder(std::move(folder)) {}

std::unique_ptr<ScsiPort> EmulatorScsiBackend::Open(uint32_t portNumber) {
  UniqueFd connection = scsi_socket::Connect(m_folder + "/scsi" + std::to_string(portNumber));
  if (!connection.Valid()) return nullptr;
  return std::make_unique<EmulatorScsiPort>(std::move(connection));
}

EmulatorScsiPort::EmulatorScsiPort(UniqueFd connection) : m_connection(std::move(connection)) {}

bool EmulatorScsiPort::PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_connection.Valid() || (buffer == nullptr && (inSize > 0 || outSize > 0))) return false;
  return Exchange(buffer, inSize, outSize);
}

bool EmulatorScsiPort::Exchange(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  const int fd = m_connection.Get();
  const int timeoutMs = ReplyTimeoutMs(buffer, inSize);
  uint8_t head[8];
  StoreLe32(head, inSize);
  StoreLe32(head + 4, outSize);
  uint8_t reply[8];
  if (!scsi_socket::SendAll(fd, head, sizeof(head), timeoutMs) ||
      !scsi_socket::SendAll(fd, buffer, inSize, timeoutMs) ||
      !scsi_socket::ReceiveAll(fd, reply, sizeof(reply), timeoutMs)) {
    m_connection.Reset();
    return false;
  }
  const uint32_t result = LoadLe32(reply);
  const uint32_t count = LoadLe32(reply + 4);
  if (count > outSize) {  // the peer broke the framing: nothing it says counts
    m_connection.Reset();
    return false;
  }
  if (result != 0) {
    if (!Discard(count, timeoutMs)) m_connection.Reset();
    return false;
  }
  if (!scsi_socket::ReceiveAll(fd, buffer, count, timeoutMs)) {
    m_connection.Reset();
    return false;
  }
  return true;
}

bool EmulatorScsiPort::Discard(uint32_t count, int timeoutMs) {
  std::vector<uint8_t> scratch(std::min<uint32_t>(count, 4096));
  while (count > 0) {
    uint32_t step = std::min<uint32_t>(count, static_cast<uint32_t>(scratch.size()));
    if (!scsi_socket::ReceiveAll(m_connection.Get(), scratch.data(), step, timeoutMs)) return false;
    count -= step;
  }
  return true;
}

}  // namespace qv
