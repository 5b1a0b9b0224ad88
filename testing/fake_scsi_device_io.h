#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/scsi_pass_through_backend.h"
#include "platform/scsi_request_header.h"

namespace qv {

// Windows SCSI port devices played in memory: the ports that exist, each
// answering every SCSI_PASS_THROUGH_DIRECT request with a responder the
// test gives. Each request is recorded as it arrived (its header and sense
// area, and the data it pointed at when it carried data to the device).
//
// Threading: one thread (the test's), or the ports' serialised requests.
class FakeScsiDeviceIo : public ScsiDeviceIo {
 public:
  struct Request {
    std::vector<uint8_t> image;  // header and sense area, as sent
    std::vector<uint8_t> dataOut;
    bool dataAligned = true;     // the data pointer was 8-byte aligned
  };
  // Fills in the answer: status (byte 2), sense length (7), transfer length
  // (12), sense bytes (from 56), and the data at `data`; returns the system
  // error of the call, 0 for success.
  using Responder = std::function<uint32_t(uint8_t* request, uint8_t* data)>;

  void AddPort(uint32_t portNumber, Responder responder) { m_ports[portNumber] = responder; }
  const std::vector<Request>& Requests() const { return m_requests; }

  std::unique_ptr<ScsiPortDevice> OpenPort(uint32_t portNumber, uint32_t* error) override {
    auto found = m_ports.find(portNumber);
    if (found == m_ports.end()) {
      if (error != nullptr) *error = 2;  // ERROR_FILE_NOT_FOUND
      return nullptr;
    }
    return std::make_unique<Device>(*this, found->second);
  }

 private:
  class Device : public ScsiPortDevice {
   public:
    Device(FakeScsiDeviceIo& owner, Responder responder)
        : m_owner(owner), m_responder(std::move(responder)) {}
    uint32_t PassThroughDirect(uint8_t* request, uint32_t size) override {
      Request seen;
      seen.image.assign(request, request + size);
      uint64_t pointer = 0;
      for (int i = 7; i >= 0; --i) pointer = (pointer << 8) | request[24 + i];
      auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(pointer));
      seen.dataAligned = pointer % 8 == 0;
      if (data != nullptr && request[8] == 0) {
        seen.dataOut.assign(data, data + LoadLe32(request + 12));
      }
      m_owner.m_requests.push_back(seen);
      return m_responder(request, data);
    }

   private:
    FakeScsiDeviceIo& m_owner;
    Responder m_responder;
  };

  std::map<uint32_t, Responder> m_ports;
  std::vector<Request> m_requests;
};

}  // namespace qv
