#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "emulator/buffer_service.h"
#include "emulator/web_interface.h"

namespace qv {

// One controller's tunnel stream service (buffer ID 2): one stream per
// instance ID. The connect message opens a stream on a fresh web interface,
// written bytes go to it, reads return what it has ready, and the disconnect
// message (with or without its zero byte) closes it.
//
// Requests that fail (the caller reports a failed SCSI request):
// - opening a stream whose web interface cannot be made;
// - writing data to a stream that is not open or whose interface has ended;
// - reading a stream whose interface has ended and been read empty (this is
//   how the far end's close reaches the browser); the stream is gone then.
// A read of a stream that is not open returns 0 bytes (nothing pending).
//
// Threading: as BufferService (one call at a time).
class TunnelStreamService : public BufferService {
 public:
  // Makes the web interface of a new stream; null when it cannot be reached.
  using InterfaceFactory = std::function<std::unique_ptr<WebInterface>()>;

  explicit TunnelStreamService(InterfaceFactory factory);

  int32_t Write(uint8_t instanceId, const uint8_t* data, uint32_t length) override;
  int32_t Read(uint8_t instanceId, uint8_t* dest, uint32_t capacity) override;

  size_t OpenStreamCount() const { return m_streams.size(); }
  bool IsOpen(uint8_t instanceId) const { return m_streams.count(instanceId) != 0; }

  // The stream messages: true when `data` is that message, with or without
  // its terminating zero byte.
  static bool IsConnectMessage(const uint8_t* data, size_t length);
  static bool IsDisconnectMessage(const uint8_t* data, size_t length);

 private:
  InterfaceFactory m_factory;
  std::map<uint8_t, std::unique_ptr<WebInterface>> m_streams;
};

}  // namespace qv
