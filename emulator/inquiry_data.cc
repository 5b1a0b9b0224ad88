/*
 * Builds the 96-byte standard INQUIRY answer for an emulated device.
 */
#include "emulator/inquiry_data.h"

#include <algorithm>
#include <cstring>

namespace qv {

std::array<uint8_t, 96> MakeInquiryData(const EmulatedDevice& device) {
  std::array<uint8_t, 96> data{};
  data[0] = device.IsController() ? 0x03 : 0x00;
  data[2] = 0x05;  // SPC-3
  data[3] = 0x02;  // response data format
  // The additional length counts the bytes after this one: 96 - 5 = 91.
  data[4] = static_cast<uint8_t>(data.size() - 5);
  std::memcpy(&data[8], "QVREMU  ", 8);
  const std::string& product = device.product;
  // Names up to 16 bytes are padded with blanks and followed by a revision; longer ones run on
  // over the revision's place, up to byte 95.
  if (product.size() <= 16) {
    std::memset(&data[16], ' ', 16);
    std::memcpy(&data[16], product.data(), product.size());
    std::memcpy(&data[32], "0001", 4);
  } else {
    std::memcpy(&data[16], product.data(), std::min<size_t>(product.size(), 80));
  }
  return data;
}

}  // namespace qv
