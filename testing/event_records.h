#pragma once

#include <cstdint>
#include <string>

namespace qv {

// `value` as four little-endian bytes.
inline std::string Le32(uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8),
          static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// The 156-byte record that opens the event stream, carrying `token`.
inline std::string OpenRecord(const std::string& token = "QVRLBN-EVT") {
  std::string bytes(156, '\0');
  bytes.replace(0, 4, Le32(156));
  bytes.replace(4, 8, "qvr_stor");
  bytes.replace(88, token.size(), token);
  return bytes;
}

// The 100-byte record that asks for the next event.
inline std::string QueryRecord() {
  std::string bytes(100, '\0');
  bytes.replace(0, 4, Le32(100));
  bytes.replace(4, 8, "qvr_stor");
  bytes[12] = 1;
  bytes.replace(16, 4, Le32(768));
  bytes.replace(20, 4, Le32(770));
  return bytes;
}

}  // namespace qv
