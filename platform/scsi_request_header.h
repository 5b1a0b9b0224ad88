#pragma once

#include <cstdint>

namespace qv {

// The 44-byte header of a SCSI pass-through request image, little-endian on
// the wire:
//
//   0 Length(2) 2 ScsiStatus 3 PathId 4 TargetId 5 Lun 6 CdbLength
//   7 SenseInfoLength 8 DataIn 9..11 alignment 12 DataTransferLength(4)
//   16 TimeOutValue(4, seconds) 20 DataBufferOffset(4) 24 SenseInfoOffset(4)
//   28 Cdb(16)
//
// The sense area and the data follow at the offsets the header names.
struct ScsiRequestHeader {
  static constexpr uint32_t kSize = 44;
  static constexpr uint8_t kDataOut = 0;
  static constexpr uint8_t kDataIn = 1;
  static constexpr uint8_t kDataUnspecified = 2;

  uint16_t length = 0;
  uint8_t scsiStatus = 0;
  uint8_t pathId = 0;
  uint8_t targetId = 0;
  uint8_t lun = 0;
  uint8_t cdbLength = 0;
  uint8_t senseInfoLength = 0;
  uint8_t dataIn = 0;
  uint8_t alignment[3] = {0, 0, 0};
  uint32_t dataTransferLength = 0;
  uint32_t timeOutValue = 0;
  uint32_t dataBufferOffset = 0;
  uint32_t senseInfoOffset = 0;
  uint8_t cdb[16] = {};

  // Reads the first kSize bytes of `image`.
  static ScsiRequestHeader Decode(const uint8_t* image);
  // Writes all kSize bytes of the header into `image`.
  void Encode(uint8_t* image) const;
};

uint32_t LoadLe32(const uint8_t* bytes);
void StoreLe32(uint8_t* bytes, uint32_t value);

}  // namespace qv
