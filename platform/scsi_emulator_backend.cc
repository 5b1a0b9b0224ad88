#include "platform/scsi_emulator_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/scsi_request_header.h"
#include "platform/scsi_socket_io.h"

namespace qv {

namespace {

constexpr uint32_t kTimeOutValueOffset = 16;
constexpr int kGraceMs = 1000;
// Reply data taken with the reply's framing: a whole 2 KiB transfer and its
// header; the rest of a longer reply follows straight into the buffer.
constexpr uint32_t kEarlyDataSize = 4096;

// Seconds the request asks for (when its header holds the field), plus grace.
int ReplyTimeoutMs(const uint8_t* buffer, uint32_t inSize) {
  uint32_t seconds = 2;
  if (inSize >= kTimeOutValueOffset + 4) seconds = LoadLe32(buffer + kTimeOutValueOffset);
  seconds = std::clamp<uint32_t>(seconds, 1, 3600);
  return static_cast<int>(seconds) * 1000 + kGraceMs;
}

using Category = PlatformError::Category;

PassThroughResult Broken() {
  return PassThroughResult(Category::kTransport, 0, "emulator connection broken");
}

// The emulator's reply codes as failures. 1 and 4 are the emulated device's
// own failing answers (an injected fault, or its firmware refusing or ending
// a stream), as a device status would be.
PassThroughResult Refusal(uint32_t result) {
  switch (result) {
    case 1: return PassThroughResult(Category::kDeviceStatus, 1, "emulator failed the request");
    case 2: return PassThroughResult(Category::kRequest, 2, "emulator refused the request");
    case 3: return PassThroughResult(Category::kNoDevice, 3, "no emulated device at that address");
    case 4:
      return PassThroughResult(Category::kDeviceStatus, 4, "emulator does not support the command");
    default:
      return PassThroughResult(Category::kUnspecified, static_cast<int>(result),
                               "emulator result " + std::to_string(result));
  }
}

// The backend of a setting that names no usable ports.
class NoScsiPorts : public ScsiPortBackend {
 public:
  std::unique_ptr<ScsiPort> Open(uint32_t) override { return nullptr; }
};

}  // namespace

std::unique_ptr<ScsiPortBackend> EmulatorScsiBackend::FromEnvironment() {
  const char* setting = std::getenv("QVRLBN_SCSI_EMULATOR");
  if (setting == nullptr || *setting == '\0') return nullptr;
  std::string error;
  std::unique_ptr<ScsiPortBackend> backend = FromSetting(setting, &error);
  if (backend) return backend;
  // Said once, at the first use of the controllers; no port opens.
  std::fprintf(stderr, "QVRLBN_SCSI_EMULATOR=%s: %s; no SCSI port is used\n", setting,
               error.c_str());
  return std::make_unique<NoScsiPorts>();
}

EmulatorScsiBackend::EmulatorScsiBackend(std::string folder, Clock& clock)
    : m_folder(std::move(folder)), m_clock(clock) {}

EmulatorScsiBackend::EmulatorScsiBackend(scsi_socket::Endpoint tcpBase, Clock& clock)
    : m_tcpBase(std::move(tcpBase)), m_clock(clock) {}

std::unique_ptr<EmulatorScsiBackend> EmulatorScsiBackend::FromSetting(const std::string& value,
                                                                      std::string* error,
                                                                      Clock& clock) {
  const std::string prefix = kTcpPrefix;
  if (value.rfind(prefix, 0) != 0) return std::make_unique<EmulatorScsiBackend>(value, clock);
  std::optional<scsi_socket::Endpoint> base =
      scsi_socket::ParseTcpEndpoint(value.substr(prefix.size()), error);
  if (!base) return nullptr;
  return std::make_unique<EmulatorScsiBackend>(std::move(*base), clock);
}

std::optional<scsi_socket::Endpoint> EmulatorScsiBackend::PortEndpoint(uint32_t portNumber) const {
  if (m_tcpBase) return m_tcpBase->Above(portNumber);
  return scsi_socket::Endpoint::Unix(m_folder + "/scsi" + std::to_string(portNumber));
}

std::unique_ptr<ScsiPort> EmulatorScsiBackend::Open(uint32_t portNumber) {
  std::optional<scsi_socket::Endpoint> end = PortEndpoint(portNumber);
  if (!end) return nullptr;
  // A Unix socket waits for a place in a full queue of pending connections;
  // a TCP host is given the connect time-out.
  UniqueFd connection =
      end->IsTcp() ? scsi_socket::ConnectNow(*end, nullptr) : scsi_socket::Connect(end->path);
  if (!connection.Valid()) return nullptr;
  return std::make_unique<EmulatorScsiPort>(std::move(*end), std::move(connection), m_clock);
}

EmulatorScsiPort::EmulatorScsiPort(scsi_socket::Endpoint end, UniqueFd connection, Clock& clock)
    : m_end(std::move(end)), m_clock(clock), m_connection(std::move(connection)) {}

bool EmulatorScsiPort::PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  return !Execute(buffer, inSize, outSize).IsFailure();
}

PassThroughResult EmulatorScsiPort::Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (buffer == nullptr && (inSize > 0 || outSize > 0)) {
    return PassThroughResult(Category::kRequest, 0, "malformed request: no buffer");
  }
  if (!m_connection.Valid()) {
    PassThroughResult reconnected = Reconnect();
    if (reconnected.IsFailure()) return reconnected;
  }
  return Exchange(buffer, inSize, outSize);
}

std::chrono::milliseconds EmulatorScsiPort::RetryDelay(uint32_t failedAttempts) {
  std::chrono::milliseconds delay = kFirstRetryDelay;
  for (uint32_t i = 1; i < failedAttempts && delay < kLongestRetryDelay; ++i) delay *= 2;
  return std::min(delay, kLongestRetryDelay);
}

PassThroughResult EmulatorScsiPort::Reconnect() {
  const Clock::TimePoint now = m_clock.Now();
  if (m_lastAttempt) {
    const Clock::TimePoint due = *m_lastAttempt + RetryDelay(m_failedAttempts);
    if (now < due) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      return PassThroughResult(Category::kTransport, 0,
                               "emulator connection broken (next reconnect attempt in " +
                                   std::to_string(wait.count()) + " ms)");
    }
  }
  m_lastAttempt = now;
  std::string why;
  m_connection = scsi_socket::ConnectNow(m_end, &why);
  if (m_connection.Valid()) {
    m_failedAttempts = 0;
    return PassThroughResult();
  }
  ++m_failedAttempts;
  return PassThroughResult(Category::kTransport, 0, "emulator connection broken: " + why);
}

PassThroughResult EmulatorScsiPort::Exchange(uint8_t* buffer, uint32_t inSize, uint32_t outSize) {
  const int fd = m_connection.Get();
  const int timeoutMs = ReplyTimeoutMs(buffer, inSize);
  uint8_t head[8];
  StoreLe32(head, inSize);
  StoreLe32(head + 4, outSize);
  uint8_t reply[8];
  // The reply's framing and what has come of its data arrive in one call;
  // the data is kept aside until the result says it may replace the
  // buffer's bytes.
  uint8_t early[kEarlyDataSize];
  const long got =
      scsi_socket::SendBoth(fd, head, sizeof(head), buffer, inSize, timeoutMs)
          ? scsi_socket::ReceiveAtLeast(fd, reply, sizeof(reply), early,
                                        std::min<uint32_t>(outSize, sizeof(early)),
                                        sizeof(reply), timeoutMs)
          : scsi_socket::kFailed;
  if (got < static_cast<long>(sizeof(reply))) {
    m_connection.Reset();
    return Broken();
  }
  const uint32_t result = LoadLe32(reply);
  const uint32_t count = LoadLe32(reply + 4);
  const auto taken = static_cast<uint32_t>(got - static_cast<long>(sizeof(reply)));
  // More than asked, or more than it framed: the peer broke the framing and
  // nothing it says counts.
  if (count > outSize || taken > count) {
    m_connection.Reset();
    return Broken();
  }
  if (result != 0) {
    if (!Discard(count - taken, timeoutMs)) m_connection.Reset();
    return Refusal(result);
  }
  if (taken > 0) std::memcpy(buffer, early, taken);
  if (!scsi_socket::ReceiveAll(fd, buffer + taken, count - taken, timeoutMs)) {
    m_connection.Reset();
    return Broken();
  }
  return PassThroughResult();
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
