#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/read_decimal.h"

namespace qv {

// A device that answers INQUIRY behind an emulated port.
struct EmulatedDevice {
  uint8_t pathId = 0;
  uint8_t targetId = 0;
  uint8_t lun = 0;
  std::string product;
  // A controller's virtual device: its product text contains "RCM DEVICE".
  bool IsController() const;
};

// Which ports exist and which devices answer behind each. Port numbers
// missing from the map are absent ports.
//
// Threading: built before the emulator serves, read-only after.
class EmulatorLayout {
 public:
  static constexpr const char* kDiskProduct = "EMU DISK";
  static constexpr const char* kControllerProduct = "RCM DEVICE";
  static constexpr size_t kMaxProductLength = 80;
  static constexpr uint32_t kMaxPortNumber = 255;

  // Ports 0 .. count-1, each with a disk at 0:0 and a controller at 0:1.
  bool AddDefaultPorts(uint32_t count, std::string* error);
  // A comma-separated list of port numbers ("0,2").
  bool AddPorts(const std::string& list, std::string* error);
  // "PORT:PATH:TARGET:PRODUCT"; the product text is the rest of the line.
  bool AddDevice(const std::string& spec, std::string* error);
  bool Add(uint32_t port, const EmulatedDevice& device, std::string* error);

  const std::map<uint32_t, std::vector<EmulatedDevice>>& Ports() const { return m_ports; }
  // The numbers of the ports that exist, in ascending order.
  std::vector<uint32_t> PortNumbers() const;

 private:
  std::map<uint32_t, std::vector<EmulatedDevice>> m_ports;
};

}  // namespace qv
