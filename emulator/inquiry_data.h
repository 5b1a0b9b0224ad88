#pragma once

#include <array>
#include <cstdint>

#include "emulator/emulator_layout.h"

namespace qv {

// Standard 96-byte INQUIRY data of an emulated device: peripheral type 0
// (disk) or 3 (processor, for a controller), vendor "QVREMU" at byte 8, the
// product text at byte 16 (blank-padded to 16 bytes and followed by revision
// "0001", or running on when longer).
std::array<uint8_t, 96> MakeInquiryData(const EmulatedDevice& device);

}  // namespace qv
