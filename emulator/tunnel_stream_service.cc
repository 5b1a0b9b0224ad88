/*
 * Keeps one web interface per instance ID and moves bytes between it and the buffer requests. Two
 * fixed texts written to an ID open and close its stream, and other writes are delivered as data.
 * A stream is dropped on a disconnect, on a new connect or when a read finds it ended.
 */
#include "emulator/tunnel_stream_service.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace qv {
namespace {

constexpr std::string_view kConnect = "Socket connect!";
constexpr std::string_view kDisconnect = "Socket disconnect!";

bool IsMessage(std::string_view message, const uint8_t* data, size_t length) {
  // Accepts the text with or without one terminating zero, so the 15 characters of the connect
  // message match at length 15 or 16. Testing the length first keeps memcmp within the data.
  if (length != message.size() && length != message.size() + 1) return false;
  if (std::memcmp(data, message.data(), message.size()) != 0) return false;
  return length == message.size() || data[message.size()] == 0;
}

}  // namespace

TunnelStreamService::TunnelStreamService(InterfaceFactory factory)
    : m_factory(std::move(factory)) {}

bool TunnelStreamService::IsConnectMessage(const uint8_t* data, size_t length) {
  return IsMessage(kConnect, data, length);
}

bool TunnelStreamService::IsDisconnectMessage(const uint8_t* data, size_t length) {
  return IsMessage(kDisconnect, data, length);
}

int32_t TunnelStreamService::Write(uint8_t instanceId, const uint8_t* data,
                                   uint32_t length) {
  const auto taken = static_cast<int32_t>(length);
  if (IsConnectMessage(data, length)) {
    // A new connection may reuse the ID of one whose end was never seen.
    m_streams.erase(instanceId);
    std::unique_ptr<WebInterface> fresh = m_factory ? m_factory() : nullptr;
    // The old stream is already gone here, so a failed connect leaves the ID without one.
    if (!fresh) return -1;
    m_streams[instanceId] = std::move(fresh);
    return taken;
  }
  auto stream = m_streams.find(instanceId);
  if (IsDisconnectMessage(data, length)) {
    // Disconnecting an unknown ID still counts as success.
    if (stream != m_streams.end()) m_streams.erase(stream);
    return taken;
  }
  if (stream == m_streams.end()) return -1;
  if (!stream->second->Deliver(reinterpret_cast<const char*>(data), length)) return -1;
  return taken;
}

int32_t TunnelStreamService::Read(uint8_t instanceId, uint8_t* dest, uint32_t capacity) {
  auto stream = m_streams.find(instanceId);
  // No stream reads as no data, so the end of a stream is reported as -1 once and later reads give
  // 0.
  if (stream == m_streams.end()) return 0;
  long count = stream->second->Collect(reinterpret_cast<char*>(dest), capacity);
  if (count < 0) {
    m_streams.erase(stream);
    return -1;
  }
  return static_cast<int32_t>(count);
}

}  // namespace qv
