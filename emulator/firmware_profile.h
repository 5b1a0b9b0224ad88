#pragma once

#include <string>
#include <vector>

namespace qv {

// What an emulated controller's built-in web interface shows about itself.
struct FirmwareProfile {
  struct Volume {
    std::string name;
    std::string level;   // RAID level, e.g. "RAID 5"
    int sizeGiB = 0;
    std::string state;
  };
  struct Disk {
    int slot = 0;
    std::string model;
    int sizeGiB = 0;
    std::string state;
  };

  std::string model;
  std::string firmware;
  std::vector<Volume> volumes;
  std::vector<Disk> disks;

  // A plausible, distinct profile for emulated controller number `port`.
  static FirmwareProfile ForPort(int port);
};

}  // namespace qv
