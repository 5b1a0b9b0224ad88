/*
 * Validates a request image through a chain of checks in which the first mismatch becomes the
 * returned text and an empty string means that no check objected. Fields with one fixed value for
 * all requests are compared first; the operation code then selects the inquiry rules or the buffer
 * rules, which compare sizes, offsets and the remaining CDB bytes. The order of the checks decides
 * which fault is reported when an image has several.
 */
#include "emulator/request_checker.h"

#include <cstdio>
#include <string>

#include "platform/scsi_request_header.h"

namespace qv {

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint8_t kReadBuffer = 0x3C;
constexpr uint32_t kBufferHeader = 60;
// Limit on header plus data: a data length of 0x1000000 - 60 = 16777156 is the first one refused.
constexpr uint32_t kLargestRequest = 0x1000000;

std::string Mismatch(const char* field, uint64_t got, uint64_t expected) {
  return std::string(field) + " " + std::to_string(got) + ", expected " +
         std::to_string(expected);
}

std::string CdbByteFault(const uint8_t* cdb, int index, uint8_t expected) {
  if (cdb[index] == expected) return "";
  char text[64];
  std::snprintf(text, sizeof(text), "Cdb byte %d is 0x%02x, expected 0x%02x", index, cdb[index],
                expected);
  return text;
}

std::string CommonFaults(const ScsiRequestHeader& h) {
  if (h.length != 44) return Mismatch("Length", h.length, 44);
  if (h.scsiStatus != 0) return Mismatch("ScsiStatus", h.scsiStatus, 0);
  if (h.lun != 0) return Mismatch("Lun", h.lun, 0);
  if (h.cdbLength != 10) return Mismatch("CdbLength", h.cdbLength, 10);
  if (h.dataIn != 1) return Mismatch("DataIn", h.dataIn, 1);
  for (int i = 0; i < 3; ++i) {
    // The text numbers these bytes by their place in the image, 9 to 11, so i = 1 is reported as
    // byte 10.
    if (h.alignment[i] != 0) return "alignment byte " + std::to_string(9 + i) + " is not 0";
  }
  if (h.timeOutValue != 2) return Mismatch("TimeOutValue", h.timeOutValue, 2);
  return "";
}

std::string InquiryFaults(const ScsiRequestHeader& h, uint32_t inSize, uint32_t outSize) {
  if (inSize != 44) return Mismatch("input size", inSize, 44);
  // The input is the bare 44-byte header, while the output needs room for the header and 96 data
  // bytes: 44 + 96 = 140.
  if (outSize != 140) return Mismatch("output size", outSize, 140);
  if (h.dataTransferLength != 96) return Mismatch("DataTransferLength", h.dataTransferLength, 96);
  if (h.dataBufferOffset != 44) return Mismatch("DataBufferOffset", h.dataBufferOffset, 44);
  if (h.senseInfoLength != 0) return Mismatch("SenseInfoLength", h.senseInfoLength, 0);
  if (h.senseInfoOffset != 0) return Mismatch("SenseInfoOffset", h.senseInfoOffset, 0);
  // Byte 0 is skipped because its value has already selected this function.
  for (int i = 1; i < 16; ++i) {
    if (std::string fault = CdbByteFault(h.cdb, i, 0); !fault.empty()) return fault;
  }
  return "";
}

std::string BufferFaults(const ScsiRequestHeader& h, uint32_t inSize, uint32_t outSize) {
  const uint32_t length = h.dataTransferLength;
  // This has to precede the size comparison below: with the length bounded, length + 60 cannot
  // wrap around in 32 bits, and the length fits the three CDB bytes that carry it.
  if (length >= kLargestRequest - kBufferHeader) {
    return Mismatch("DataTransferLength", length, kLargestRequest - kBufferHeader - 1) +
           " or less";
  }
  if (inSize != outSize) return Mismatch("output size", outSize, inSize);
  if (inSize != length + kBufferHeader) return Mismatch("input size", inSize, length + 60);
  if (h.senseInfoLength != 16) return Mismatch("SenseInfoLength", h.senseInfoLength, 16);
  if (h.senseInfoOffset != 44) return Mismatch("SenseInfoOffset", h.senseInfoOffset, 44);
  if (h.dataBufferOffset != 60) return Mismatch("DataBufferOffset", h.dataBufferOffset, 60);
  // Bytes 0, 2 and 3 are copied from the request itself, so any value in bytes 2 and 3 passes.
  // Bytes 6 to 8 must repeat the length with the high byte first: 2048 is 0x000800 and gives 00,
  // 08, 00. The entries left out, 9 to 15, are initialized to zero and so must be zero in the
  // request.
  const uint8_t expected[16] = {h.cdb[0], 0, h.cdb[2], h.cdb[3], 0, 0,
                                static_cast<uint8_t>(length >> 16),
                                static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  for (int i = 1; i < 16; ++i) {
    if (std::string fault = CdbByteFault(h.cdb, i, expected[i]); !fault.empty()) return fault;
  }
  return "";
}

}  // namespace

std::string CheckRequestImage(const uint8_t* image, uint32_t inSize, uint32_t outSize) {
  // The size is tested before decoding, since a shorter image does not hold a whole header.
  if (inSize < ScsiRequestHeader::kSize) return Mismatch("input size", inSize, 44) + " or more";
  const ScsiRequestHeader header = ScsiRequestHeader::Decode(image);
  if (std::string fault = CommonFaults(header); !fault.empty()) return fault;
  switch (header.cdb[0]) {
    case kInquiry: return InquiryFaults(header, inSize, outSize);
    case kReadBuffer:
    case kWriteBuffer: return BufferFaults(header, inSize, outSize);
    default: {
      char text[48];
      std::snprintf(text, sizeof(text), "unknown operation code 0x%02x", header.cdb[0]);
      return text;
    }
  }
}

}  // namespace qv
