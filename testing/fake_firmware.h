#pragma once

// Test support: a controller's firmware behind a fake SCSI backend, so the
// tunnel handler runs on a real ControllerChannel. Every READ and WRITE
// BUFFER is decoded from the request image and recorded; replies come from
// responders the test sets.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/scsi_port_backend.h"

namespace qv::testing_support {

struct FirmwareCall {
  uint32_t port = 0;
  uint8_t opcode = 0;      // 0x3C READ BUFFER, 0x3B WRITE BUFFER
  uint8_t bufferId = 0;
  uint8_t instanceId = 0;
  uint32_t length = 0;     // from the command block
  std::string data;        // WRITE BUFFER only
};

struct ReadReply {
  bool fail = false;       // the request itself fails
  uint32_t count = 0;      // DataTransferLength reported
  std::string bytes;       // placed at the start of the data area
};

// Threading: the handler's two sides call in at once; `m_mutex` guards all.
class FakeFirmware {
 public:
  using ReadResponder = std::function<ReadReply(const FirmwareCall&)>;
  // Returns the DataTransferLength to report, or -1 to fail the request.
  using WriteResponder = std::function<int64_t(const FirmwareCall&)>;

  std::vector<FirmwareCall> Calls() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
  }
  std::vector<FirmwareCall> Writes() {
    std::vector<FirmwareCall> writes;
    for (const auto& call : Calls()) {
      if (call.opcode == 0x3B) writes.push_back(call);
    }
    return writes;
  }

  void SetReadResponder(ReadResponder responder) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_readResponder = std::move(responder);
  }
  void SetWriteResponder(WriteResponder responder) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_writeResponder = std::move(responder);
  }
  // Called (outside the lock) after each call was recorded.
  std::function<void(const FirmwareCall&)> on_call;

  bool Handle(uint32_t port, uint8_t* buffer, uint32_t inSize) {
    FirmwareCall call;
    call.port = port;
    const uint8_t* cdb = buffer + 28;
    call.opcode = cdb[0];
    if (call.opcode == 0x12) return Inquiry(buffer, inSize);
    call.bufferId = cdb[2];
    call.instanceId = cdb[3];
    call.length = (uint32_t{cdb[6]} << 16) | (uint32_t{cdb[7]} << 8) | cdb[8];
    if (call.opcode == 0x3B) {
      call.data.assign(reinterpret_cast<const char*>(buffer + 60), call.length);
    }
    bool ok = Answer(call, buffer);
    if (on_call) on_call(call);
    return ok;
  }

 private:
  static bool Inquiry(uint8_t* buffer, uint32_t inSize) {
    if (buffer[3] != 0 || buffer[4] != 0 || inSize < 44) return false;
    static const char kProduct[] = "RCM DEVICE      ";
    std::memcpy(buffer + 44 + 16, kProduct, sizeof kProduct);
    return true;
  }

  bool Answer(const FirmwareCall& call, uint8_t* buffer) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_calls.push_back(call);
    uint32_t transferred = 0;
    if (call.opcode == 0x3C) {
      ReadReply reply = m_readResponder ? m_readResponder(call) : ReadReply{};
      if (reply.fail) return false;
      std::memcpy(buffer + 60, reply.bytes.data(),
                  std::min<size_t>(reply.bytes.size(), call.length));
      transferred = reply.count;
    } else {
      int64_t result = m_writeResponder ? m_writeResponder(call) : call.length;
      if (result < 0) return false;
      transferred = static_cast<uint32_t>(result);
    }
    std::memcpy(buffer + 12, &transferred, 4);  // little-endian host
    return true;
  }

  std::mutex m_mutex;
  std::vector<FirmwareCall> m_calls;
  ReadResponder m_readResponder;
  WriteResponder m_writeResponder;
};

class FakeScsiPort : public ScsiPort {
 public:
  FakeScsiPort(std::shared_ptr<FakeFirmware> firmware, uint32_t port)
      : m_firmware(std::move(firmware)), m_port(port) {}
  bool PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t) override {
    return m_firmware->Handle(m_port, buffer, inSize);
  }

 private:
  std::shared_ptr<FakeFirmware> m_firmware;
  uint32_t m_port;
};

// `ports` ports, each with one RCM DEVICE at path 0, target 0.
class FakeScsiBackend : public ScsiPortBackend {
 public:
  FakeScsiBackend(std::shared_ptr<FakeFirmware> firmware, uint32_t ports)
      : m_firmware(std::move(firmware)), m_ports(ports) {}
  std::unique_ptr<ScsiPort> Open(uint32_t portNumber) override {
    if (portNumber >= m_ports) return nullptr;
    return std::make_unique<FakeScsiPort>(m_firmware, portNumber);
  }

 private:
  std::shared_ptr<FakeFirmware> m_firmware;
  uint32_t m_ports;
};

}  // namespace qv::testing_support
