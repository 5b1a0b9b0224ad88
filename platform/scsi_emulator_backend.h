#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/scsi_port_backend.h"
#include "platform/unique_fd.h"

namespace qv {

// Ports played by the controller emulator: port n is the Unix stream socket
// <folder>/scsi<n>, one connection per opened port. Each request is sent as
// "u32 inSize, u32 outSize, inSize bytes" and answered with "u32 result,
// u32 n, n bytes" (little-endian; result 0 = done, n <= outSize).
//
// Threading: Open from any thread; see EmulatorScsiPort.
class EmulatorScsiBackend : public ScsiPortBackend {
 public:
  explicit EmulatorScsiBackend(std::string folder);
  std::unique_ptr<ScsiPort> Open(uint32_t portNumber) override;

 private:
  std::string m_folder;
};

// One connection to an emulated port. A reply that does not come within the
// request's TimeOutValue (plus a second), or that breaks the framing, breaks
// the connection: that request and every later one fail.
//
// Threading: requests are serialised by an internal mutex.
class EmulatorScsiPort : public ScsiPort {
 public:
  explicit EmulatorScsiPort(UniqueFd connection);
  bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override;

 private:
  bool Exchange(uint8_t* buffer, uint32_t inSize, uint32_t outSize);
  bool Discard(uint32_t count, int timeoutMs);

  std::mutex m_mutex;
  UniqueFd m_connection;  // guarded by m_mutex; invalid once broken
};

}  // namespace qv
