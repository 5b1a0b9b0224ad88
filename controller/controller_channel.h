#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/scsi_port_backend.h"

namespace qv {

// The one way to the RAID controllers: finds up to four of them behind the
// host's SCSI ports (a virtual device whose INQUIRY product text contains
// "RCM DEVICE") and exchanges data buffers with their management firmware
// through READ BUFFER / WRITE BUFFER pass-through requests.
//
// Threading: Instance() is safe from any thread (the first call enumerates).
// After enumeration the table never changes and is read without a lock; every
// Read and Write of every channel is serialised by one process-wide lock.
class ControllerChannel {
 public:
  static constexpr uint32_t kMaxControllers = 4;
  // Requests of this total size (data + 60-byte header) or more are refused,
  // so the 24-bit length of the command block never overflows.
  static constexpr uint32_t kMaxRequestSize = 0x1000000;
  static constexpr uint32_t kHeaderSize = 60;

  // Receives each product line the probe prints (without the line end).
  using ProbePrinter = std::function<void(const char* productText)>;

  // The process-wide channel on the process's SCSI backend (the emulator when
  // QVRLBN_SCSI_EMULATOR names a folder, else Linux SCSI generic).
  static ControllerChannel* Instance();

  // A channel of its own on `backend` (tests). Nothing is probed until
  // Enumerate. `printer` defaults to printing "%s\n" on standard output.
  explicit ControllerChannel(std::unique_ptr<ScsiPortBackend> backend,
                             ProbePrinter printer = {});
  ~ControllerChannel();
  ControllerChannel(const ControllerChannel&) = delete;
  ControllerChannel& operator=(const ControllerChannel&) = delete;

  // Probes port 0, 1, ... until a port cannot be opened. Runs once.
  void Enumerate();
  // Probes one port; false only when the port cannot be opened.
  bool ProbePort(uint32_t portNumber);

  uint32_t Count() const;
  uint8_t PathId(uint32_t index) const;
  uint8_t TargetId(uint32_t index) const;

  // READ BUFFER into `dest` (exactly `length` bytes are copied on success).
  // Returns the bytes the device moved, or -1.
  int32_t Read(uint32_t index, uint32_t bufferId, uint32_t instanceId,
               uint8_t* dest, uint32_t length);
  // WRITE BUFFER of `length` bytes from `src`. Returns the bytes the device
  // took, -1 for a refused size or short memory, 0 when the request failed.
  int32_t Write(uint32_t index, uint32_t bufferId, uint32_t instanceId,
                const uint8_t* src, uint32_t length);

 private:
  struct Controller {
    std::unique_ptr<ScsiPort> port;
    uint8_t pathId = 0;
    uint8_t targetId = 0;
  };

  // Sends a READ/WRITE BUFFER image under the channel lock.
  bool Transfer(uint32_t index, std::vector<uint8_t>& request);
  static int32_t TransferredCount(const std::vector<uint8_t>& request, uint32_t length);

  std::unique_ptr<ScsiPortBackend> m_backend;
  ProbePrinter m_printer;
  bool m_enumerated = false;
  std::vector<Controller> m_controllers;  // filled by Enumerate only
};

// 0 when `pattern` occurs in the zero-terminated `text` (byte for byte,
// case-sensitive), else -1; -1 also for a null pointer or an empty text.
int FindText(const char* text, const char* pattern);

}  // namespace qv
