#include "platform/scsi_pass_through_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/scsi_request_header.h"
#include "testing/fake_scsi_device_io.h"

namespace qv {
namespace {

using Category = PlatformError::Category;

// A READ BUFFER (0x3C) or WRITE BUFFER (0x3B) image as the controller
// channel builds it: the 44-byte header, 16 bytes of sense, the data.
std::vector<uint8_t> BufferImage(uint8_t opcode, uint8_t instance, uint32_t length,
                                 const std::string& data = "") {
  std::vector<uint8_t> image(60 + length, 0);
  ScsiRequestHeader header;
  header.length = 44;
  header.pathId = 1;
  header.targetId = 7;
  header.cdbLength = 10;
  header.senseInfoLength = 16;
  header.dataIn = 1;  // for both, as the channel sends them
  header.dataTransferLength = length;
  header.timeOutValue = 2;
  header.dataBufferOffset = 60;
  header.senseInfoOffset = 44;
  const uint8_t cdb[10] = {opcode, 0, 2, instance, 0, 0, static_cast<uint8_t>(length >> 16),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0};
  std::memcpy(header.cdb, cdb, sizeof cdb);
  header.Encode(image.data());
  std::memcpy(image.data() + 60, data.data(), std::min<size_t>(data.size(), length));
  return image;
}

// The probe's INQUIRY: 44-byte header without sense, 96 bytes of data at 44.
std::vector<uint8_t> InquiryImage() {
  std::vector<uint8_t> image(140, 0);
  ScsiRequestHeader header;
  header.length = 44;
  header.targetId = 3;
  header.cdbLength = 10;
  header.dataIn = 1;
  header.dataTransferLength = 96;
  header.timeOutValue = 2;
  header.dataBufferOffset = 44;
  header.cdb[0] = 0x12;
  header.Encode(image.data());
  return image;
}

uint64_t LoadLe64(const uint8_t* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Answers with status GOOD, `moved` bytes transferred and, for a read,
// `bytes` in the data area.
FakeScsiDeviceIo::Responder Good(uint32_t moved, std::string bytes = "") {
  return [moved, bytes](uint8_t* request, uint8_t* data) -> uint32_t {
    request[2] = 0;
    request[7] = 0;
    StoreLe32(request + 12, moved);
    if (data != nullptr && request[8] == 1) std::memcpy(data, bytes.data(), bytes.size());
    return 0;
  };
}

TEST(ScsiPassThroughBackend, OnlyPortsThatExistOpen) {
  auto io = std::make_shared<FakeScsiDeviceIo>();
  io->AddPort(0, Good(0));
  ScsiPassThroughBackend backend(io);
  EXPECT_NE(backend.Open(0), nullptr);
  EXPECT_EQ(backend.Open(1), nullptr);
}

// The 32-bit image of the request becomes the x64 direct request: a 56-byte
// header pointing at aligned data, the sense area after it.
TEST(ScsiPassThroughBackend, AReadBufferIsSentInTheX64LayoutAndItsAnswerWrittenBack) {
  auto io = std::make_shared<FakeScsiDeviceIo>();
  io->AddPort(0, Good(5, "hello"));
  std::unique_ptr<ScsiPort> port = ScsiPassThroughBackend(io).Open(0);
  ASSERT_NE(port, nullptr);
  std::vector<uint8_t> image = BufferImage(0x3C, 5, 2048);
  ASSERT_FALSE(port->Execute(image.data(), 2108, 2108).IsFailure());

  ASSERT_EQ(io->Requests().size(), 1u);
  const FakeScsiDeviceIo::Request& sent = io->Requests()[0];
  ASSERT_EQ(sent.image.size(), 56u + 16u);
  const uint8_t* x64 = sent.image.data();
  EXPECT_EQ(x64[0] | (x64[1] << 8), 56);
  EXPECT_EQ(x64[3], 1) << "PathId";
  EXPECT_EQ(x64[4], 7) << "TargetId";
  EXPECT_EQ(x64[5], 0) << "Lun";
  EXPECT_EQ(x64[6], 10) << "CdbLength";
  EXPECT_EQ(x64[7], 16) << "SenseInfoLength";
  EXPECT_EQ(x64[8], 1) << "DataIn: from the device";
  EXPECT_EQ(LoadLe32(x64 + 12), 2048u);
  EXPECT_EQ(LoadLe32(x64 + 16), 2u);
  EXPECT_NE(LoadLe64(x64 + 24), 0u) << "DataBuffer";
  EXPECT_TRUE(sent.dataAligned);
  EXPECT_EQ(LoadLe32(x64 + 32), 56u) << "SenseInfoOffset";
  const uint8_t cdb[16] = {0x3C, 0, 2, 5, 0, 0, 0x00, 0x08, 0x00, 0};
  EXPECT_EQ(std::memcmp(x64 + 36, cdb, 16), 0);

  const ScsiRequestHeader answered = ScsiRequestHeader::Decode(image.data());
  EXPECT_EQ(answered.dataTransferLength, 5u) << "the count the device moved";
  EXPECT_EQ(answered.length, 44) << "the image keeps its own layout";
  EXPECT_EQ(std::string(image.begin() + 60, image.begin() + 65), "hello");
}

TEST(ScsiPassThroughBackend, AWriteBufferSendsItsDataToTheDevice) {
  auto io = std::make_shared<FakeScsiDeviceIo>();
  io->AddPort(0, Good(16));
  std::unique_ptr<ScsiPort> port = ScsiPassThroughBackend(io).Open(0);
  const std::string payload = "0123456789abcdef";
  std::vector<uint8_t> image = BufferImage(0x3B, 5, 16, payload);
  ASSERT_TRUE(port->PassThrough(image.data(), 76, 76));
  const FakeScsiDeviceIo::Request& sent = io->Requests().at(0);
  EXPECT_EQ(sent.image[8], 0) << "DataIn: to the device, whatever the image says";
  EXPECT_EQ(std::string(sent.dataOut.begin(), sent.dataOut.end()), payload);
  const uint8_t cdb[10] = {0x3B, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00};
  EXPECT_EQ(std::memcmp(sent.image.data() + 36, cdb, 10), 0);
  EXPECT_EQ(ScsiRequestHeader::Decode(image.data()).dataTransferLength, 16u);
}

TEST(ScsiPassThroughBackend, TheProbesInquiryAsksForItsDataAndGetsTheProductText) {
  auto io = std::make_shared<FakeScsiDeviceIo>();
  std::string inquiry(96, '\0');
  inquiry.replace(16, 10, "RCM DEVICE");
  io->AddPort(0, Good(96, inquiry));
  std::unique_ptr<ScsiPort> port = ScsiPassThroughBackend(io).Open(0);
  std::vector<uint8_t> image = InquiryImage();
  ASSERT_TRUE(port->PassThrough(image.data(), 44, 140));
  const uint8_t* x64 = io->Requests().at(0).image.data();
  EXPECT_EQ(io->Requests()[0].image.size(), 56u) << "no sense area";
  EXPECT_EQ(x64[4], 3);
  EXPECT_EQ(x64[6], 6) << "INQUIRY is a 6-byte command";
  EXPECT_EQ(x64[8], 1);
  EXPECT_EQ(x64[36], 0x12);
  EXPECT_EQ(x64[36 + 4], 96) << "allocation length from the transfer length";
  EXPECT_EQ(LoadLe32(x64 + 32), 0u);
  EXPECT_EQ(std::string(image.begin() + 44 + 16, image.begin() + 44 + 26), "RCM DEVICE");
}

TEST(ScsiPassThroughBackend, FailuresSayWhyAndAFailedCallChangesNothing) {
  struct Case {
    const char* name;
    FakeScsiDeviceIo::Responder responder;
    Category category;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the call fails", [](uint8_t*, uint8_t*) -> uint32_t { return 1117; },
       Category::kTransport, "DeviceIoControl failed: error 1117"},
      {"check condition",
       [](uint8_t* request, uint8_t*) -> uint32_t {
         request[2] = 0x02;
         request[7] = 18;
         request[56 + 2] = 0x05;  // ILLEGAL REQUEST
         return 0;
       },
       Category::kSenseKey, "CHECK CONDITION, sense key 0x5"},
      {"busy",
       [](uint8_t* request, uint8_t*) -> uint32_t {
         request[2] = 0x08;
         return 0;
       },
       Category::kDeviceStatus, "device status 0x08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = std::make_shared<FakeScsiDeviceIo>();
    io->AddPort(0, c.responder);
    std::unique_ptr<ScsiPort> port = ScsiPassThroughBackend(io).Open(0);
    std::vector<uint8_t> image = BufferImage(0x3C, 1, 64);
    const std::vector<uint8_t> before = image;
    const PassThroughResult result = port->Execute(image.data(), 124, 124);
    EXPECT_EQ(result.GetCategory(), c.category);
    EXPECT_EQ(result.Text(), c.text);
    if (c.category == Category::kTransport) {
      EXPECT_TRUE(image == before);
    } else {
      EXPECT_NE(image[2], 0) << "the status is written back";
    }
  }
}

TEST(ScsiPassThroughBackend, TheSenseBytesComeBackIntoTheImage) {
  auto io = std::make_shared<FakeScsiDeviceIo>();
  io->AddPort(0, [](uint8_t* request, uint8_t*) -> uint32_t {
    request[2] = 0x02;
    request[7] = 18;  // more than the image has room for
    for (int i = 0; i < 16; ++i) request[56 + i] = static_cast<uint8_t>(0x70 + i);
    return 0;
  });
  std::unique_ptr<ScsiPort> port = ScsiPassThroughBackend(io).Open(0);
  std::vector<uint8_t> image = BufferImage(0x3C, 1, 8);
  EXPECT_FALSE(port->PassThrough(image.data(), 68, 68));
  const ScsiRequestHeader answered = ScsiRequestHeader::Decode(image.data());
  EXPECT_EQ(answered.scsiStatus, 0x02);
  EXPECT_EQ(answered.senseInfoLength, 16) << "at most the image's sense area";
  EXPECT_EQ(image[44], 0x70);
  EXPECT_EQ(image[59], 0x7F);
}

TEST(ScsiPassThroughBackend, AMalformedImageNeverReachesTheDevice) {
  auto io = std::make_shared<FakeScsiDeviceIo>();
  io->AddPort(0, Good(0));
  std::unique_ptr<ScsiPort> port = ScsiPassThroughBackend(io).Open(0);
  std::vector<uint8_t> image = BufferImage(0x3C, 1, 64);
  image[0] = 40;  // Length
  const PassThroughResult result = port->Execute(image.data(), 124, 124);
  EXPECT_EQ(result.GetCategory(), Category::kRequest);
  EXPECT_EQ(result.Text(), "malformed request: header Length is not 44");
  std::vector<uint8_t> overlong = BufferImage(0x3C, 1, 64);
  EXPECT_EQ(port->Execute(overlong.data(), 124, 100).GetCategory(), Category::kRequest)
      << "data area outside the buffer";
  EXPECT_TRUE(io->Requests().empty());
}

}  // namespace
}  // namespace qv
