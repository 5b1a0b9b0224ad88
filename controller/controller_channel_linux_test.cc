// The channel on the Linux SCSI generic backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "controller/controller_channel.h"
#include "platform/scsi_generic_backend.h"
#include "testing/recording_logger.h"

namespace qv {
namespace {

using ::testing::ElementsAre;

// SG_IO as the kernel answers a process without CAP_SYS_RAWIO: INQUIRY and
// READ BUFFER pass, WRITE BUFFER is refused with EPERM.
class RawIoDeniedDriver : public SgIoDriver {
 public:
  // The duplicate is a real descriptor that needs no sg device, and closing it leaves the
  // process's own descriptor 0 open.
  int OpenDevice(const std::string&, UniqueFd* device) override {
    ++m_opens;
    device->Reset(::dup(0));
    return 0;
  }
  int Execute(int, sg_io_hdr_t& request) override {
    if (request.cmdp[0] == 0x3B) return EPERM;
    if (request.cmdp[0] == 0x12) {
      // Byte 16 is where the product field of standard INQUIRY data starts. Ten bytes go in
      // without a terminator, so what follows them is whatever the caller's buffer already held.
      std::memcpy(static_cast<uint8_t*>(request.dxferp) + 16, "RCM DEVICE", 10);
    }
    // Status and residual stay as the caller set them, and the test counts on a READ BUFFER
    // answered this way being taken as a full 2048 bytes.
    return 0;
  }
  int m_opens = 0;
};

// One SCSI host with one sg device at 0:0:0:0, as sysfs shows them.
class OneDeviceSysfs {
 public:
  OneDeviceSysfs() {
    namespace fs = std::filesystem;
    // A random suffix keeps the trees of test runs side by side apart.
    std::random_device random;
    m_root = fs::temp_directory_path() / ("qvchannel-" + std::to_string(random()));
    fs::create_directories(m_root / "class/scsi_host/host0");
    fs::create_directories(m_root / "class/scsi_generic/sg0");
    // The target is never created, so the link dangles: only its text can give the address
    // 0:0:0:0.
    fs::create_directory_symlink("../../../devices/target/0:0:0:0",
                                 m_root / "class/scsi_generic/sg0/device");
  }
  ~OneDeviceSysfs() {
    // With an error code, remove_all reports a failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  std::string Root() const { return m_root.string(); }

 private:
  std::filesystem::path m_root;
};

TEST(ChannelOnScsiGeneric, AWriteRefusedForWantOfRawIoIsLoggedOnceAndTheDeviceOpenedOnce) {
  OneDeviceSysfs sysfs;
  auto driver = std::make_shared<RawIoDeniedDriver>();
  std::vector<std::string> printed;
  // The test keeps its share of the driver, so it can still read m_opens after the backend has
  // moved into the channel.
  ControllerChannel channel(std::make_unique<ScsiGenericBackend>(sysfs.Root(), "/dev", driver),
                            [&](const char* text) { printed.push_back(text); });
  RecordingLogger log;
  channel.SetLogger(&log);
  channel.Enumerate();
  ASSERT_EQ(channel.Count(), 1u);
  std::vector<uint8_t> bytes(2048, 0);
  const RecordingLogger::Entry refused = {
      2, "controller 0 (port 0, path 0, target 0) is not answering: WRITE BUFFER of 2048 bytes "
         "(buffer 2, instance 5) failed: permission denied: CAP_SYS_RAWIO missing"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(channel.Write(0, 2, 5, bytes.data(), 2048), 0);
  EXPECT_EQ(log.Entries(), std::vector<RecordingLogger::Entry>{refused});
  EXPECT_FALSE(channel.IsAnswering(0));
  // The driver refuses only opcode 0x3B, so this read succeeds and ends the run of failures.
  EXPECT_EQ(channel.Read(0, 2, 5, bytes.data(), 2048), 2048);
  EXPECT_EQ(channel.Write(0, 2, 5, bytes.data(), 2048), 0);
  const RecordingLogger::Entry answers = {
      0, "controller 0 (port 0, path 0, target 0) answers again"};
  EXPECT_EQ(log.Entries(), (std::vector<RecordingLogger::Entry>{refused, answers, refused}))
      << "after a success the next failure is worth a line again";
  EXPECT_EQ(driver->m_opens, 1) << "the probe's descriptor serves every transfer";
  EXPECT_THAT(printed, ElementsAre("RCM DEVICE"));
}

}  // namespace
}  // namespace qv
