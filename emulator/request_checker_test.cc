/*
 * Checks the request checker by starting from a well-formed image, spoiling it in one respect and
 * comparing the exact fault text. Two builders produce the good images, one for buffer transfers
 * and one for the inquiry. The table-driven tests decode the good header, let each case alter it,
 * encode it back and pass the sizes separately, so that a size can disagree with the header.
 * Because the texts are compared in full, the tables also pin the order of checks wherever one
 * change breaks several rules.
 */
#include "emulator/request_checker.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/scsi_request_header.h"

namespace qv {
namespace {

// Lays out 44 header bytes, 16 sense bytes and then the data, which gives the data offset of 60.
// The values 2 and 7 in CDB bytes 2 and 3 are arbitrary, as the checker accepts any there.
std::vector<uint8_t> GoodBuffer(uint8_t opcode, uint32_t length) {
  std::vector<uint8_t> image(length + 60, 0);
  ScsiRequestHeader h;
  h.length = 44;
  h.cdbLength = 10;
  h.senseInfoLength = 16;
  h.dataIn = 1;
  h.dataTransferLength = length;
  h.timeOutValue = 2;
  h.dataBufferOffset = 60;
  h.senseInfoOffset = 44;
  h.cdb[0] = opcode;
  h.cdb[2] = 2;
  h.cdb[3] = 7;
  h.cdb[6] = static_cast<uint8_t>(length >> 16);
  h.cdb[7] = static_cast<uint8_t>(length >> 8);
  h.cdb[8] = static_cast<uint8_t>(length);
  h.Encode(image.data());
  return image;
}

// The vector covers the full 140 bytes of the output, although only the first 44 count as input.
std::vector<uint8_t> GoodInquiry() {
  std::vector<uint8_t> image(140, 0);
  ScsiRequestHeader h;
  h.length = 44;
  h.cdbLength = 10;
  h.dataIn = 1;
  h.dataTransferLength = 96;
  h.timeOutValue = 2;
  h.dataBufferOffset = 44;
  h.cdb[0] = 0x12;
  h.Encode(image.data());
  return image;
}

TEST(RequestChecker, AcceptsWhatTheChannelBuilds) {
  std::vector<uint8_t> inquiry = GoodInquiry();
  EXPECT_EQ(CheckRequestImage(inquiry.data(), 44, 140), "");
  // Zero is the smallest length allowed, and 0x10203 puts a different value into each of the three
  // length bytes (01, 02, 03), so swapped bytes would be noticed.
  for (uint32_t length : {0u, 1u, 2048u, 0x10203u}) {
    SCOPED_TRACE(length);
    for (uint8_t opcode : {0x3B, 0x3C}) {
      std::vector<uint8_t> image = GoodBuffer(opcode, length);
      EXPECT_EQ(CheckRequestImage(image.data(), length + 60, length + 60), "");
    }
  }
}

// The deltas are added to the correct size of 64, so 0 and 1 mean a claimed input of 64 and output
// of 65.
TEST(RequestChecker, NamesTheFirstFaultOfABufferImage) {
  struct Case {
    std::function<void(ScsiRequestHeader&)> spoil;
    int inDelta;
    int outDelta;
    const char* fault;
  };
  // Some cases break more than one rule and so fix the order: a transfer length of 5 also
  // contradicts CDB byte 8, yet the input size is named. With byte 6 set to 4 and byte 8 to 0, the
  // length 4 stands in the wrong byte order, and byte 6 is reported because the scan goes upwards.
  const std::vector<Case> cases = {
      {[](ScsiRequestHeader& h) { h.length = 56; }, 0, 0, "Length 56, expected 44"},
      {[](ScsiRequestHeader& h) { h.scsiStatus = 2; }, 0, 0, "ScsiStatus 2, expected 0"},
      {[](ScsiRequestHeader& h) { h.lun = 1; }, 0, 0, "Lun 1, expected 0"},
      {[](ScsiRequestHeader& h) { h.cdbLength = 6; }, 0, 0, "CdbLength 6, expected 10"},
      {[](ScsiRequestHeader& h) { h.dataIn = 0; }, 0, 0, "DataIn 0, expected 1"},
      {[](ScsiRequestHeader& h) { h.alignment[1] = 1; }, 0, 0, "alignment byte 10 is not 0"},
      {[](ScsiRequestHeader& h) { h.timeOutValue = 0; }, 0, 0, "TimeOutValue 0, expected 2"},
      {[](ScsiRequestHeader&) {}, 0, 1, "output size 65, expected 64"},
      {[](ScsiRequestHeader&) {}, 1, 1, "input size 65, expected 64"},
      {[](ScsiRequestHeader& h) { h.dataTransferLength = 5; }, 0, 0, "input size 64, expected 65"},
      {[](ScsiRequestHeader& h) { h.senseInfoLength = 0; }, 0, 0, "SenseInfoLength 0, expected 16"},
      {[](ScsiRequestHeader& h) { h.senseInfoOffset = 0; }, 0, 0, "SenseInfoOffset 0, expected 44"},
      {[](ScsiRequestHeader& h) { h.dataBufferOffset = 44; }, 0, 0, "DataBufferOffset 44, expected 60"},
      {[](ScsiRequestHeader& h) { h.cdb[1] = 2; }, 0, 0, "Cdb byte 1 is 0x02, expected 0x00"},
      {[](ScsiRequestHeader& h) { h.cdb[4] = 1; }, 0, 0, "Cdb byte 4 is 0x01, expected 0x00"},
      {[](ScsiRequestHeader& h) { h.cdb[8] = 5; }, 0, 0, "Cdb byte 8 is 0x05, expected 0x04"},
      {[](ScsiRequestHeader& h) { h.cdb[6] = 4; h.cdb[8] = 0; }, 0, 0, "Cdb byte 6 is 0x04, expected 0x00"},
      {[](ScsiRequestHeader& h) { h.cdb[9] = 1; }, 0, 0, "Cdb byte 9 is 0x01, expected 0x00"},
      {[](ScsiRequestHeader& h) { h.cdb[15] = 1; }, 0, 0, "Cdb byte 15 is 0x01, expected 0x00"},
      {[](ScsiRequestHeader& h) { h.cdb[0] = 0x28; }, 0, 0, "unknown operation code 0x28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Four data bytes give the 64-byte image on which the expected sizes in the table rest.
    std::vector<uint8_t> image = GoodBuffer(0x3B, 4);
    ScsiRequestHeader h = ScsiRequestHeader::Decode(image.data());
    c.spoil(h);
    h.Encode(image.data());
    // One case claims 65 input bytes, so the extra byte keeps the vector as large as the largest
    // claim.
    image.resize(image.size() + 1);
    EXPECT_EQ(CheckRequestImage(image.data(), 64 + c.inDelta, 64 + c.outDelta), c.fault);
  }
}

// The length used is 16777216 - 60 = 16777156, one more than the largest that is accepted.
TEST(RequestChecker, RefusesTheSizesTheChannelRefuses) {
  std::vector<uint8_t> image = GoodBuffer(0x3C, 0);
  ScsiRequestHeader h = ScsiRequestHeader::Decode(image.data());
  h.dataTransferLength = 0x1000000 - 60;
  h.Encode(image.data());
  // The vector holds only 60 bytes while 16 MiB are claimed; this works because the checker
  // decodes the header and does not touch the data behind it.
  EXPECT_EQ(CheckRequestImage(image.data(), 0x1000000, 0x1000000),
            "DataTransferLength 16777156, expected 16777155 or less");
}

// Unlike the buffer table, this one gives absolute sizes, since the correct pair 44 and 140 is
// fixed.
TEST(RequestChecker, NamesTheFirstFaultOfAnInquiry) {
  struct Case {
    std::function<void(ScsiRequestHeader&)> spoil;
    uint32_t inSize;
    uint32_t outSize;
    const char* fault;
  };
  // An input of 43 fails the general minimum before decoding, hence "or more", while 140 passes
  // that minimum and fails the exact inquiry size.
  const std::vector<Case> cases = {
      {[](ScsiRequestHeader&) {}, 43, 140, "input size 43, expected 44 or more"},
      {[](ScsiRequestHeader&) {}, 140, 140, "input size 140, expected 44"},
      {[](ScsiRequestHeader&) {}, 44, 44, "output size 44, expected 140"},
      {[](ScsiRequestHeader& h) { h.dataTransferLength = 36; }, 44, 140, "DataTransferLength 36, expected 96"},
      {[](ScsiRequestHeader& h) { h.dataBufferOffset = 60; }, 44, 140, "DataBufferOffset 60, expected 44"},
      {[](ScsiRequestHeader& h) { h.senseInfoLength = 16; }, 44, 140, "SenseInfoLength 16, expected 0"},
      {[](ScsiRequestHeader& h) { h.senseInfoOffset = 44; }, 44, 140, "SenseInfoOffset 44, expected 0"},
      {[](ScsiRequestHeader& h) { h.cdb[4] = 96; }, 44, 140, "Cdb byte 4 is 0x60, expected 0x00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The image has 140 bytes, which backs even the largest input size in the table.
    std::vector<uint8_t> image = GoodInquiry();
    ScsiRequestHeader h = ScsiRequestHeader::Decode(image.data());
    c.spoil(h);
    h.Encode(image.data());
    EXPECT_EQ(CheckRequestImage(image.data(), c.inSize, c.outSize), c.fault);
  }
}

}  // namespace
}  // namespace qv
