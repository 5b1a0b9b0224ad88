/*
 * Converts a request header between its struct form and its 44-byte image, putting multi-byte
 * numbers together byte by byte so that the host's byte order and alignment do not matter. Decode
 * and Encode use the same offsets and must change together. Neither checks the values: lengths and
 * offsets pass through as they stand.
 */
#include "platform/scsi_request_header.h"

#include <cstring>

namespace qv {

uint32_t LoadLe32(const uint8_t* bytes) {
  // Each byte is widened before its shift, since a signed int cannot hold 0x80 << 24. The bytes 00
  // 02 00 00 load as 512.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void StoreLe32(uint8_t* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

ScsiRequestHeader ScsiRequestHeader::Decode(const uint8_t* image) {
  ScsiRequestHeader header;
  header.length = static_cast<uint16_t>(image[0] | image[1] << 8);
  header.scsiStatus = image[2];
  header.pathId = image[3];
  header.targetId = image[4];
  header.lun = image[5];
  header.cdbLength = image[6];
  header.senseInfoLength = image[7];
  header.dataIn = image[8];
  // Kept so that Decode followed by Encode gives back the same 44 bytes.
  std::memcpy(header.alignment, image + 9, 3);
  header.dataTransferLength = LoadLe32(image + 12);
  header.timeOutValue = LoadLe32(image + 16);
  header.dataBufferOffset = LoadLe32(image + 20);
  header.senseInfoOffset = LoadLe32(image + 24);
  std::memcpy(header.cdb, image + 28, 16);
  return header;
}

void ScsiRequestHeader::Encode(uint8_t* image) const {
  image[0] = static_cast<uint8_t>(length);
  image[1] = static_cast<uint8_t>(length >> 8);
  image[2] = scsiStatus;
  image[3] = pathId;
  image[4] = targetId;
  image[5] = lun;
  image[6] = cdbLength;
  image[7] = senseInfoLength;
  image[8] = dataIn;
  std::memcpy(image + 9, alignment, 3);
  StoreLe32(image + 12, dataTransferLength);
  StoreLe32(image + 16, timeOutValue);
  StoreLe32(image + 20, dataBufferOffset);
  StoreLe32(image + 24, senseInfoOffset);
  std::memcpy(image + 28, cdb, 16);
}

}  // namespace qv
