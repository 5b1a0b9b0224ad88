/*
 * Builds the map from port numbers to devices out of command-line values. Default ports and device
 * specs both end in Add, which checks the product text and refuses a second device at the same
 * address, while a port list only creates map entries. Calls accumulate in the one map, and a call
 * that fails partway leaves the ports it had already added.
 */
#include "emulator/emulator_layout.h"

#include <sstream>

namespace qv {

bool EmulatedDevice::IsController() const {
  return product.find(EmulatorLayout::kControllerProduct) != std::string::npos;
}

std::vector<uint32_t> EmulatorLayout::PortNumbers() const {
  std::vector<uint32_t> numbers;
  for (const auto& entry : m_ports) numbers.push_back(entry.first);
  return numbers;
}

bool EmulatorLayout::AddDefaultPorts(uint32_t count, std::string* error) {
  // Numbering starts at 0, so a highest port of 255 allows 256 controllers and 257 is refused.
  if (count > kMaxPortNumber + 1) {
    *error = "too many controllers: " + std::to_string(count);
    return false;
  }
  for (uint32_t port = 0; port < count; ++port) {
    if (!Add(port, EmulatedDevice{0, 0, 0, kDiskProduct}, error) ||
        !Add(port, EmulatedDevice{0, 1, 0, kControllerProduct}, error)) {
      return false;
    }
  }
  return true;
}

bool EmulatorLayout::AddPorts(const std::string& list, std::string* error) {
  std::istringstream items(list);
  std::string item;
  bool any = false;
  while (std::getline(items, item, ',')) {
    uint32_t port = 0;
    if (!ParseDecimal(item, kMaxPortNumber, &port)) {
      *error = "bad port number '" + item + "' in --ports " + list;
      return false;
    }
    // The subscript alone creates the port without devices; a port that already exists keeps its
    // devices.
    m_ports[port];
    any = true;
  }
  if (!any) *error = "empty --ports list";
  return any;
}

bool EmulatorLayout::AddDevice(const std::string& spec, std::string* error) {
  std::string fields[3];
  size_t start = 0;
  // Cuts at the first three colons only, so "3:1:7:RCM DEVICE: with colon" keeps the last colon in
  // its product text.
  for (std::string& field : fields) {
    size_t colon = spec.find(':', start);
    if (colon == std::string::npos) {
      *error = "device '" + spec + "' is not PORT:PATH:TARGET:PRODUCT";
      return false;
    }
    field = spec.substr(start, colon - start);
    start = colon + 1;
  }
  uint32_t port = 0, path = 0, target = 0;
  if (!ParseDecimal(fields[0], kMaxPortNumber, &port) || !ParseDecimal(fields[1], 255, &path) ||
      !ParseDecimal(fields[2], 255, &target)) {
    *error = "device '" + spec + "' has a bad port, path or target number";
    return false;
  }
  EmulatedDevice device{static_cast<uint8_t>(path), static_cast<uint8_t>(target), 0,
                        spec.substr(start)};
  return Add(port, device, error);
}

bool EmulatorLayout::Add(uint32_t port, const EmulatedDevice& device, std::string* error) {
  if (device.product.empty() || device.product.size() > kMaxProductLength ||
      device.product.find('\0') != std::string::npos) {
    *error = "product text must have 1 to 80 bytes: '" + device.product + "'";
    return false;
  }
  // Creates the port if it is absent, so a device needs no earlier port entry.
  std::vector<EmulatedDevice>& devices = m_ports[port];
  for (const EmulatedDevice& present : devices) {
    if (present.pathId == device.pathId && present.targetId == device.targetId &&
        present.lun == device.lun) {
      *error = "two devices at port " + std::to_string(port) + " path " +
               std::to_string(device.pathId) + " target " + std::to_string(device.targetId);
      return false;
    }
  }
  devices.push_back(device);
  return true;
}

}  // namespace qv
