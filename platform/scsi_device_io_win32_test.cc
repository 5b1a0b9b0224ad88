#include <gtest/gtest.h>

#include "platform/scsi_pass_through_backend.h"

namespace qv {
namespace {

// A port number no machine has: the open fails, and says so.
TEST(ScsiDeviceIoWin32Test, AnAbsentPortCannotBeOpened) {
  std::unique_ptr<ScsiDeviceIo> io = MakeWindowsScsiDeviceIo();
  uint32_t error = 0;
  EXPECT_EQ(io->OpenPort(250, &error), nullptr);
  EXPECT_NE(error, 0u);
}

}  // namespace
}  // namespace qv
