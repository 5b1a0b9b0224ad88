#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/scsi_port_backend.h"
#include "platform/scsi_socket_io.h"
#include "platform/unique_fd.h"

namespace qv {

// Ports played by the controller emulator: port n is the Unix stream socket
// <folder>/scsi<n>, or a TCP connection to HOST, port PORT + n; one
// connection per opened port. Each request is sent as "u32 inSize, u32
// outSize, inSize bytes" and answered with "u32 result, u32 n, n bytes"
// (little-endian; result 0 = done, n <= outSize), on both transports.
//
// Threading: Open from any thread; see EmulatorScsiPort. `clock` (the
// reconnect spacing of the ports) must outlive the ports.
class EmulatorScsiBackend : public ScsiPortBackend {
 public:
  static constexpr const char* kTcpPrefix = "tcp:";

  // Ports in `folder`.
  explicit EmulatorScsiBackend(std::string folder, Clock& clock = Clock::Real());
  // Ports over TCP, port n at `tcpBase` + n.
  explicit EmulatorScsiBackend(scsi_socket::Endpoint tcpBase, Clock& clock = Clock::Real());
  // The backend a value of QVRLBN_SCSI_EMULATOR names: "tcp:HOST:PORT" (see
  // scsi_socket::ParseTcpEndpoint), or else a folder. None, with `error`,
  // for a "tcp:" value that is not HOST:PORT.
  static std::unique_ptr<EmulatorScsiBackend> FromSetting(const std::string& value,
                                                          std::string* error,
                                                          Clock& clock = Clock::Real());

  // The backend QVRLBN_SCSI_EMULATOR names; none when it is not set. A value
  // that names no usable ports is reported on standard error once, and gives
  // a backend that opens none.
  static std::unique_ptr<ScsiPortBackend> FromEnvironment();

  // Where port n is; none for a TCP port past 65535.
  std::optional<scsi_socket::Endpoint> PortEndpoint(uint32_t portNumber) const;
  std::unique_ptr<ScsiPort> Open(uint32_t portNumber) override;

 private:
  std::string m_folder;                          // Unix sockets, when not TCP
  std::optional<scsi_socket::Endpoint> m_tcpBase;
  Clock& m_clock;
};

// One connection to an emulated port. A reply that does not come within the
// request's TimeOutValue (plus a second), or that breaks the framing, breaks
// the connection and fails that request. The next request connects again, so
// a peer that was slow once, or went away and came back, is served again
// without reopening the port. Reconnect attempts are spaced: one is due at
// once after the break, each later one RetryDelay after the one before (a
// second after an attempt that connected or was the first to fail, then
// doubling with each further failed attempt up to kLongestRetryDelay). A
// request made before an attempt is due fails at once, without touching the
// socket, so a peer that stays away costs nothing per request.
//
// A failing result code is reported by its meaning: 1 failed and 4 not
// supported (both the device's own failing status), 2 refused, 3 no device.
//
// Threading: requests are serialised by an internal mutex, which guards the
// connection and the reconnect schedule.
class EmulatorScsiPort : public ScsiPort {
 public:
  static constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
  static constexpr std::chrono::milliseconds kLongestRetryDelay{8000};

  // `end` is the port's socket, `connection` the connection made to it
  // (when invalid, the first request connects); `clock` must outlive the
  // port.
  EmulatorScsiPort(scsi_socket::Endpoint end, UniqueFd connection, Clock& clock = Clock::Real());
  bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override;
  PassThroughResult Execute(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override;

 private:
  // The spacing after the last attempt, when `failedAttempts` failed in a
  // row up to it (none: it connected).
  static std::chrono::milliseconds RetryDelay(uint32_t failedAttempts);
  // Connects again when an attempt is due; why not, when it does not.
  PassThroughResult Reconnect();
  PassThroughResult Exchange(uint8_t* buffer, uint32_t inSize, uint32_t outSize);
  bool Discard(uint32_t count, int timeoutMs);

  const scsi_socket::Endpoint m_end;
  Clock& m_clock;
  std::mutex m_mutex;
  UniqueFd m_connection;                          // guarded by m_mutex; invalid while broken
  std::optional<Clock::TimePoint> m_lastAttempt;  // guarded by m_mutex; none since the open
  uint32_t m_failedAttempts = 0;                  // guarded by m_mutex; in a row
};

}  // namespace qv
