#include "platform/scsi_generic_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Records every open and SG_IO request and answers as told: the queued
// answers first, one per request, then `answer`.
class FakeSgIoDriver : public SgIoDriver {
 public:
  struct Answer {
    int error = 0;
    uint8_t status = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
    int resid = 0;
    std::vector<uint8_t> data;   // copied to dxferp on data-in
    std::vector<uint8_t> sense;  // copied to sbp
  };
  struct Seen {
    std::string node;
    int direction = 0;
    std::vector<uint8_t> cdb;
    uint32_t dxferLength = 0;
    std::vector<uint8_t> outgoing;  // data-out bytes
    uint8_t senseMax = 0;
    uint32_t timeoutMs = 0;
    int fd = -1;
  };

  int OpenDevice(const std::string& path, UniqueFd* device) override {
    ++opens[path];
    if (openError != 0) return openError;
    device->Reset(::dup(0));
    nodeOf[device->Get()] = path;
    return 0;
  }

  int Execute(int fd, sg_io_hdr_t& r) override {
    Seen seen;
    seen.node = nodeOf[fd];
    seen.fd = fd;
    seen.direction = r.dxfer_direction;
    seen.cdb.assign(r.cmdp, r.cmdp + r.cmd_len);
    seen.dxferLength = r.dxfer_len;
    if (r.dxfer_direction == SG_DXFER_TO_DEV) {
      const uint8_t* data = static_cast<const uint8_t*>(r.dxferp);
      seen.outgoing.assign(data, data + r.dxfer_len);
    }
    seen.senseMax = r.mx_sb_len;
    seen.timeoutMs = r.timeout;
    calls.push_back(seen);
    Answer given = answer;
    if (!queued.empty()) {
      given = queued.front();
      queued.pop_front();
    }
    if (given.error != 0) return given.error;
    if (r.dxfer_direction == SG_DXFER_FROM_DEV && !given.data.empty()) {
      std::memcpy(r.dxferp, given.data.data(), std::min<size_t>(given.data.size(), r.dxfer_len));
    }
    const size_t senseCount = std::min<size_t>(given.sense.size(), r.mx_sb_len);
    if (senseCount > 0) std::memcpy(r.sbp, given.sense.data(), senseCount);
    r.sb_len_wr = static_cast<unsigned char>(senseCount);
    r.status = given.status;
    r.host_status = given.hostStatus;
    r.driver_status = given.driverStatus;
    r.resid = given.resid;
    return 0;
  }

  int openError = 0;
  Answer answer;
  std::deque<Answer> queued;
  std::vector<Seen> calls;
  std::map<std::string, int> opens;  // by node
  std::map<int, std::string> nodeOf;  // by descriptor handed out
};

// A sysfs tree with SCSI hosts and sg devices at given addresses.
FakeSgIoDriver::Answer Reply(int error, uint8_t status = 0, uint16_t host = 0,
                             uint16_t driver = 0, int resid = 0,
                             std::vector<uint8_t> sense = {}) {
  FakeSgIoDriver::Answer answer;
  answer.error = error;
  answer.status = status;
  answer.hostStatus = host;
  answer.driverStatus = driver;
  answer.resid = resid;
  answer.sense = std::move(sense);
  return answer;
}

class SysfsTree {
 public:
  SysfsTree() {
    std::random_device random;
    m_root = fs::temp_directory_path() / ("qvsg-" + std::to_string(random()));
    fs::create_directories(m_root / "class/scsi_host");
    fs::create_directories(m_root / "class/scsi_generic");
  }
  ~SysfsTree() {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
  void AddHost(int n) { fs::create_directories(m_root / "class/scsi_host" / ("host" + std::to_string(n))); }
  // sg<n>/device -> ../../../devices/.../<address>, as the kernel links it.
  void AddSg(int n, const std::string& address) {
    fs::path dir = m_root / "class/scsi_generic" / ("sg" + std::to_string(n));
    fs::create_directories(dir);
    fs::create_directory_symlink("../../../devices/target/" + address, dir / "device");
  }
  std::string Root() const { return m_root.string(); }

 private:
  fs::path m_root;
};

// A READ/WRITE BUFFER or INQUIRY image as the controller channel builds it.
std::vector<uint8_t> Image(uint8_t opcode, uint8_t path, uint8_t target, uint32_t length) {
  const bool inquiry = opcode == 0x12;
  const uint32_t dataOffset = inquiry ? 44 : 60;
  std::vector<uint8_t> image(dataOffset + length, 0);
  ScsiRequestHeader h;
  h.length = 44;
  h.pathId = path;
  h.targetId = target;
  h.cdbLength = 10;
  h.senseInfoLength = inquiry ? 0 : 16;
  h.dataIn = 1;
  h.dataTransferLength = length;
  h.timeOutValue = 2;
  h.dataBufferOffset = dataOffset;
  h.senseInfoOffset = inquiry ? 0 : 44;
  h.cdb[0] = opcode;
  h.cdb[6] = static_cast<uint8_t>(length >> 16);
  h.cdb[7] = static_cast<uint8_t>(length >> 8);
  h.cdb[8] = static_cast<uint8_t>(length);
  if (inquiry) h.cdb[6] = h.cdb[7] = h.cdb[8] = 0;
  h.Encode(image.data());
  return image;
}

class ScsiGenericBackendTest : public ::testing::Test {
 protected:
  ScsiGenericBackendTest() : m_driver(std::make_shared<FakeSgIoDriver>()) {
    m_tree.AddHost(0);
    m_tree.AddHost(3);
    m_tree.AddSg(0, "0:0:0:0");
    m_tree.AddSg(1, "3:0:1:0");
    m_tree.AddSg(2, "3:1:7:0");
  }
  ScsiGenericBackend Backend() { return ScsiGenericBackend(m_tree.Root(), "/devroot", m_driver); }

  SysfsTree m_tree;
  std::shared_ptr<FakeSgIoDriver> m_driver;
};

TEST_F(ScsiGenericBackendTest, PortIsTheScsiHostOfThatNumber) {
  ScsiGenericBackend backend = Backend();
  EXPECT_NE(backend.Open(0), nullptr);
  EXPECT_EQ(backend.Open(1), nullptr);
  EXPECT_NE(backend.Open(3), nullptr);
}

TEST_F(ScsiGenericBackendTest, RequestGoesToTheSgNodeOfItsAddress) {
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(3);
  std::vector<uint8_t> image = Image(0x3C, 1, 7, 8);
  EXPECT_TRUE(port->PassThrough(image.data(), 68, 68));
  image = Image(0x3C, 0, 1, 8);
  EXPECT_TRUE(port->PassThrough(image.data(), 68, 68));
  image = Image(0x3C, 0, 0, 8);  // 0:0:0:0 is host 0's, not host 3's
  EXPECT_FALSE(port->PassThrough(image.data(), 68, 68));
  ASSERT_EQ(m_driver->calls.size(), 2u);
  EXPECT_EQ(m_driver->calls[0].node, "/devroot/sg2");
  EXPECT_EQ(m_driver->calls[1].node, "/devroot/sg1");
}

TEST_F(ScsiGenericBackendTest, DirectionComesFromTheOperationCode) {
  struct Case {
    uint8_t opcode;
    uint32_t length;
    int direction;
  };
  const Case cases[] = {
      {0x3C, 16, SG_DXFER_FROM_DEV},
      {0x3B, 16, SG_DXFER_TO_DEV},  // although the image says DataIn 1
      {0x12, 96, SG_DXFER_FROM_DEV},
      {0x3B, 0, SG_DXFER_NONE},
  };
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.opcode));
    m_driver->calls.clear();
    std::vector<uint8_t> image = Image(c.opcode, 0, 0, c.length);
    const uint32_t size = static_cast<uint32_t>(image.size());
    ASSERT_TRUE(port->PassThrough(image.data(), c.opcode == 0x12 ? 44 : size, size));
    ASSERT_EQ(m_driver->calls.size(), 1u);
    EXPECT_EQ(m_driver->calls[0].direction, c.direction);
    EXPECT_EQ(m_driver->calls[0].timeoutMs, 2000u);
  }
}

TEST_F(ScsiGenericBackendTest, WriteBufferSendsTheDataAreaAndItsTenByteCdb) {
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  std::vector<uint8_t> image = Image(0x3B, 0, 0, 4);
  const uint8_t payload[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::memcpy(image.data() + 60, payload, 4);
  ASSERT_TRUE(port->PassThrough(image.data(), 64, 64));
  const auto& seen = m_driver->calls.at(0);
  EXPECT_EQ(seen.outgoing, std::vector<uint8_t>(payload, payload + 4));
  EXPECT_EQ(seen.cdb, (std::vector<uint8_t>{0x3B, 0, 0, 0, 0, 0, 0, 0, 4, 0}));
  EXPECT_EQ(seen.senseMax, 16);
}

TEST_F(ScsiGenericBackendTest, InquiryIsSentAsSixBytesAskingForTheTransferLength) {
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  std::vector<uint8_t> image = Image(0x12, 0, 0, 96);
  std::vector<uint8_t> data(96, 0);
  std::memcpy(data.data() + 16, "RCM DEVICE", 10);
  m_driver->answer.data = data;
  m_driver->answer.resid = 60;
  ASSERT_TRUE(port->PassThrough(image.data(), 44, 140));
  EXPECT_EQ(m_driver->calls.at(0).cdb, (std::vector<uint8_t>{0x12, 0, 0, 0, 96, 0}));
  const ScsiRequestHeader back = ScsiRequestHeader::Decode(image.data());
  EXPECT_EQ(back.dataTransferLength, 36u);
  EXPECT_EQ(back.cdb[4], 0) << "the image keeps its CDB";
  EXPECT_EQ(std::memcmp(image.data() + 44 + 16, "RCM DEVICE", 10), 0);
}

TEST_F(ScsiGenericBackendTest, ResultsAreJudgedAndWrittenBackLikeAPortDriver) {
  struct Case {
    const char* name;
    FakeSgIoDriver::Answer answer;
    bool ok;
    uint8_t status;
    uint32_t moved;
    uint8_t senseLength;
  };
  const std::vector<uint8_t> illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 10};
  const std::vector<uint8_t> recovered = {0x70, 0, 0x01, 0, 0, 0, 0, 10};
  const std::vector<uint8_t> descriptorIllegal = {0x72, 0x05, 0x24, 0};
  const Case cases[] = {
      {"good, full", Reply(0), true, 0, 32, 0},
      {"good, resid 12", Reply(0, 0, 0, 0, 12), true, 0, 20, 0},
      {"resid beyond length counts as none moved", Reply(0, 0, 0, 0, 99), true, 0, 0, 0},
      {"negative resid ignored", Reply(0, 0, 0, 0, -5), true, 0, 32, 0},
      {"condition met", Reply(0, 0x04), true, 4, 32, 0},
      {"check condition, illegal request", Reply(0, 0x02, 0, 0x08, 32, illegal), false, 2, 0, 8},
      {"check condition, recovered error", Reply(0, 0x02, 0, 0x08, 0, recovered), true, 2, 32, 8},
      {"check condition, descriptor sense", Reply(0, 0x02, 0, 0x08, 0, descriptorIllegal), false, 2, 32, 4},
      {"busy", Reply(0, 0x08), false, 8, 32, 0},
      {"host status: no connect", Reply(0, 0, 0x01), false, 0, 32, 0},
      {"driver status: timeout", Reply(0, 0, 0, 0x06), false, 0, 32, 0},
      {"ioctl failed", Reply(5 /*EIO*/), false, 0, 32, 0},
  };
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_driver->answer = c.answer;
    std::vector<uint8_t> image = Image(0x3C, 0, 0, 32);
    EXPECT_EQ(port->PassThrough(image.data(), 92, 92), c.ok);
    if (c.answer.error != 0) {
      EXPECT_EQ(ScsiRequestHeader::Decode(image.data()).dataTransferLength, 32u)
          << "nothing written back when the ioctl fails";
      continue;
    }
    const ScsiRequestHeader back = ScsiRequestHeader::Decode(image.data());
    EXPECT_EQ(back.scsiStatus, c.status);
    EXPECT_EQ(back.dataTransferLength, c.moved);
    EXPECT_EQ(back.senseInfoLength, c.senseLength);
    if (!c.answer.sense.empty()) {
      EXPECT_EQ(std::memcmp(image.data() + 44, c.answer.sense.data(), c.answer.sense.size()), 0);
    }
  }
}

TEST_F(ScsiGenericBackendTest, MalformedImagesFailWithoutReachingTheDevice) {
  struct Case {
    const char* name;
    void (*spoil)(ScsiRequestHeader&);
    uint32_t inSize;
    uint32_t outSize;
  };
  const Case cases[] = {
      {"sizes below the header", [](ScsiRequestHeader&) {}, 43, 43},
      {"Length not 44", [](ScsiRequestHeader& h) { h.length = 48; }, 92, 92},
      {"CdbLength 0", [](ScsiRequestHeader& h) { h.cdbLength = 0; }, 92, 92},
      {"CdbLength 17", [](ScsiRequestHeader& h) { h.cdbLength = 17; }, 92, 92},
      {"CdbLength shorter than the command", [](ScsiRequestHeader& h) { h.cdbLength = 6; }, 92, 92},
      {"data beyond the output", [](ScsiRequestHeader& h) { h.dataTransferLength = 33; }, 92, 92},
      {"data over the header", [](ScsiRequestHeader& h) { h.dataBufferOffset = 20; }, 92, 92},
      {"data offset wraps", [](ScsiRequestHeader& h) { h.dataBufferOffset = 0xFFFFFFF0; }, 92, 92},
      {"sense beyond the output", [](ScsiRequestHeader& h) { h.senseInfoOffset = 80; }, 92, 92},
      {"output smaller than the data", [](ScsiRequestHeader&) {}, 92, 80},
  };
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = Image(0x3C, 0, 0, 32);
    ScsiRequestHeader h = ScsiRequestHeader::Decode(image.data());
    c.spoil(h);
    h.Encode(image.data());
    EXPECT_FALSE(port->PassThrough(image.data(), c.inSize, c.outSize));
  }
  EXPECT_TRUE(m_driver->calls.empty());
  EXPECT_FALSE(port->PassThrough(nullptr, 92, 92));
}

TEST_F(ScsiGenericBackendTest, DeviceNodeThatCannotBeOpenedFails) {
  m_driver->openError = EACCES;
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  std::vector<uint8_t> image = Image(0x3C, 0, 0, 8);
  EXPECT_FALSE(port->PassThrough(image.data(), 68, 68));
  const PassThroughResult result = port->Execute(image.data(), 68, 68);
  EXPECT_EQ(result.GetCategory(), PlatformError::Category::kSystem);
  EXPECT_EQ(result.Text(), "cannot open /devroot/sg0: Permission denied");
  EXPECT_TRUE(m_driver->calls.empty());
  m_driver->openError = 0;
  EXPECT_TRUE(port->PassThrough(image.data(), 68, 68)) << "a failed open is tried again";
}

TEST_F(ScsiGenericBackendTest, EachTargetIsOpenedOnceForAllItsTransfers) {
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(3);
  m_tree.AddSg(9, "3:0:2:0");  // after the port read sysfs: not seen
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> image = Image(i % 2 == 0 ? 0x3C : 0x3B, i % 3 == 0 ? 1 : 0,
                                       i % 3 == 0 ? 7 : 1, 2048);
    ASSERT_TRUE(port->PassThrough(image.data(), 2108, 2108)) << i;
  }
  EXPECT_EQ(m_driver->opens, (std::map<std::string, int>{{"/devroot/sg1", 1}, {"/devroot/sg2", 1}}));
  ASSERT_EQ(m_driver->calls.size(), 1000u);
  EXPECT_EQ(m_driver->calls[0].fd, m_driver->calls[999].fd);
  std::vector<uint8_t> image = Image(0x3C, 0, 2, 8);
  const PassThroughResult unknown = port->Execute(image.data(), 68, 68);
  EXPECT_EQ(unknown.GetCategory(), PlatformError::Category::kNoDevice);
  EXPECT_EQ(unknown.Text(), "no sg device at 3:0:2:0");
}

TEST_F(ScsiGenericBackendTest, AGoneNodeIsLookedUpAgainReopenedAndTheRequestRetriedOnce) {
  struct Case {
    const char* name;
    std::vector<int> errors;  // of the SG_IO calls, in order
    bool replug;              // the device comes back as sg7 before the retry
    bool ok;
    std::vector<std::string> nodes;  // of the SG_IO calls
    const char* text;
  };
  const Case cases[] = {
      {"ENODEV, same node", {ENODEV, 0}, false, true, {"/devroot/sg0", "/devroot/sg0"}, ""},
      {"ENXIO, replugged", {ENXIO, 0}, true, true, {"/devroot/sg0", "/devroot/sg7"}, ""},
      {"ENODEV twice", {ENODEV, ENODEV}, false, false, {"/devroot/sg0", "/devroot/sg0"},
       "SG_IO failed: No such device"},
      {"EIO is not retried", {EIO}, false, false, {"/devroot/sg0"},
       "SG_IO failed: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysfsTree tree;
    tree.AddHost(0);
    tree.AddSg(0, "0:0:0:0");
    auto driver = std::make_shared<FakeSgIoDriver>();
    ScsiGenericBackend backend(tree.Root(), "/devroot", driver);
    auto port = backend.Open(0);
    std::vector<uint8_t> image = Image(0x3C, 0, 0, 8);
    ASSERT_TRUE(port->PassThrough(image.data(), 68, 68));
    driver->calls.clear();
    if (c.replug) {
      fs::remove_all(fs::path(tree.Root()) / "class/scsi_generic/sg0");
      tree.AddSg(7, "0:0:0:0");
    }
    for (int error : c.errors) driver->queued.push_back(Reply(error));
    image = Image(0x3C, 0, 0, 8);
    const PassThroughResult result = port->Execute(image.data(), 68, 68);
    EXPECT_EQ(!result.IsFailure(), c.ok);
    EXPECT_EQ(result.Text(), c.text);
    std::vector<std::string> nodes;
    for (const auto& call : driver->calls) nodes.push_back(call.node);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(driver->opens["/devroot/sg0"] + driver->opens["/devroot/sg7"],
              c.errors.size() > 1 ? 2 : 1);
  }
}

TEST_F(ScsiGenericBackendTest, AnUnpluggedDeviceIsReportedAsAbsent) {
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  std::vector<uint8_t> image = Image(0x3C, 0, 0, 8);
  ASSERT_TRUE(port->PassThrough(image.data(), 68, 68));
  fs::remove_all(fs::path(m_tree.Root()) / "class/scsi_generic/sg0");
  m_driver->queued.push_back(Reply(ENODEV));
  const PassThroughResult result = port->Execute(image.data(), 68, 68);
  EXPECT_EQ(result.GetCategory(), PlatformError::Category::kNoDevice);
  EXPECT_EQ(result.Text(), "no sg device at 0:0:0:0");
}

TEST_F(ScsiGenericBackendTest, AFailedTargetIsServedAgainByTheNextRequestOnceItsNodeWorks) {
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  std::vector<uint8_t> image = Image(0x3C, 0, 0, 8);
  ASSERT_TRUE(port->PassThrough(image.data(), 68, 68));
  struct Step {
    const char* name;
    std::vector<int> errors;  // queued for the SG_IO calls of this request
    bool unplug;              // sg0 leaves sysfs before the request
    int replugAs;             // the device appears as sg<n> before the request (-1: no)
    const char* text;         // of the result ("" for done)
    std::vector<std::string> nodes;  // the SG_IO calls of this request
  };
  const Step steps[] = {
      {"gone twice over", {ENODEV, ENXIO}, false, -1, "SG_IO failed: No such device or address",
       {"/devroot/sg0", "/devroot/sg0"}},
      {"the node works again", {}, false, -1, "", {"/devroot/sg0"}},
      {"unplugged", {ENODEV}, true, -1, "no sg device at 0:0:0:0", {"/devroot/sg0"}},
      {"still away: no SG_IO at all", {}, false, -1, "no sg device at 0:0:0:0", {}},
      {"plugged back under another number", {}, false, 4, "", {"/devroot/sg4"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.unplug) fs::remove_all(fs::path(m_tree.Root()) / "class/scsi_generic/sg0");
    if (step.replugAs >= 0) m_tree.AddSg(step.replugAs, "0:0:0:0");
    for (int error : step.errors) m_driver->queued.push_back(Reply(error));
    m_driver->calls.clear();
    image = Image(0x3C, 0, 0, 8);
    EXPECT_EQ(port->Execute(image.data(), 68, 68).Text(), step.text);
    std::vector<std::string> nodes;
    for (const auto& call : m_driver->calls) nodes.push_back(call.node);
    EXPECT_EQ(nodes, step.nodes);
  }
}

TEST_F(ScsiGenericBackendTest, FailuresCarryTheirClassifiedCause) {
  struct Case {
    const char* name;
    FakeSgIoDriver::Answer answer;
    PlatformError::Category category;
    const char* text;
  };
  const std::vector<uint8_t> illegal = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
  const Case cases[] = {
      {"EACCES on SG_IO", Reply(EACCES), PlatformError::Category::kTransport,
       "permission denied: CAP_SYS_RAWIO missing"},
      {"EPERM on SG_IO", Reply(EPERM), PlatformError::Category::kTransport,
       "permission denied: CAP_SYS_RAWIO missing"},
      {"check condition", Reply(0, 0x02, 0, 0x08, 0, illegal), PlatformError::Category::kSenseKey,
       "CHECK CONDITION, sense key 0x5 (ILLEGAL REQUEST), ASC/ASCQ 0x24/0x00"},
      {"no connect", Reply(0, 0, 0x01), PlatformError::Category::kHostStatus,
       "host status 0x01 (DID_NO_CONNECT)"},
  };
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_driver->answer = c.answer;
    std::vector<uint8_t> image = Image(0x3B, 0, 0, 32);
    const PassThroughResult result = port->Execute(image.data(), 92, 92);
    EXPECT_EQ(result.GetCategory(), c.category);
    EXPECT_EQ(result.Text(), c.text);
  }
}

TEST_F(ScsiGenericBackendTest, MalformedImagesSayWhatIsWrong) {
  ScsiGenericBackend backend = Backend();
  auto port = backend.Open(0);
  std::vector<uint8_t> image = Image(0x3C, 0, 0, 32);
  const PassThroughResult result = port->Execute(image.data(), 92, 80);
  EXPECT_EQ(result.GetCategory(), PlatformError::Category::kRequest);
  EXPECT_EQ(result.Text(), "malformed request: data area outside the buffer");
}

}  // namespace
}  // namespace qv
