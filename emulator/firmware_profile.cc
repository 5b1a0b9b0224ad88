/*
 * Builds made-up but repeatable controller details from the port number alone.
 */
#include "emulator/firmware_profile.h"

namespace qv {

FirmwareProfile FirmwareProfile::ForPort(int port) {
  FirmwareProfile profile;
  // Ports 0, 1 and 2 give 4, 6 and 8 disks, and then the pattern repeats.
  int disks = 4 + 2 * (port % 3);
  profile.model = "QV-RAID " + std::to_string(disks) + "i (port " +
                  std::to_string(port) + ")";
  profile.firmware = "3.2." + std::to_string(10 + port);
  for (int slot = 0; slot < disks; ++slot) {
    profile.disks.push_back({slot, "QVD-2000", 1863, "Online"});
  }
  profile.volumes.push_back({"System", "RAID 1", 1863, "Optimal"});
  // Two disks go to the mirror and one disk's worth to parity, hence disks - 3: six disks give 3 *
  // 1863 = 5589.
  profile.volumes.push_back(
      {"Data", "RAID 5", 1863 * (disks - 3), port == 1 ? "Degraded" : "Optimal"});
  return profile;
}

}  // namespace qv
