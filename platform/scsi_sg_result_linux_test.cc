#include "platform/scsi_sg_result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Category = PlatformError::Category;

// What the kernel wrote back: status, host status, driver status, sense.
struct Done {
  Done(uint8_t s = 0, uint16_t h = 0, uint16_t d = 0, std::vector<uint8_t> se = {})
      : status(s), host(h), driver(d), sense(std::move(se)) {}
  uint8_t status;
  uint16_t host;
  uint16_t driver;
  std::vector<uint8_t> sense;
};

TEST(ClassifySgResultTest, FirstFailureInSgUtilsOrderNamesItsCause) {
  struct Case {
    const char* name;
    int ioctlErrno;
    Done done;
    Category category;
    int code;
    const char* text;
  };
  const std::vector<uint8_t> illegalFixed = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
  const std::vector<uint8_t> shortFixed = {0x70, 0, 0x02, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> descriptor = {0x72, 0x06, 0x29, 0x01};
  const std::vector<uint8_t> recovered = {0x70, 0, 0x01, 0, 0, 0, 0, 10};
  const std::vector<uint8_t> unknownFormat = {0x7F, 0, 0x05};
  const Case cases[] = {
      {"good", 0, {}, Category::kNone, 0, ""},
      {"condition met", 0, {0x04}, Category::kNone, 0, ""},
      {"EACCES", EACCES, {}, Category::kTransport, EACCES,
       "permission denied: CAP_SYS_RAWIO missing"},
      {"EPERM", EPERM, {}, Category::kTransport, EPERM, "permission denied: CAP_SYS_RAWIO missing"},
      {"EIO", EIO, {}, Category::kTransport, EIO, "SG_IO failed: Input/output error"},
      {"errno before host status", EIO, {0x02, 0x07}, Category::kTransport, EIO,
       "SG_IO failed: Input/output error"},
      {"no connect", 0, {0, 0x01}, Category::kHostStatus, 1, "host status 0x01 (DID_NO_CONNECT)"},
      {"host before driver", 0, {0x02, 0x03, 0x06}, Category::kHostStatus, 3,
       "host status 0x03 (DID_TIME_OUT)"},
      {"unnamed host status", 0, {0, 0x7F}, Category::kHostStatus, 0x7F, "host status 0x7f"},
      {"driver timeout", 0, {0, 0, 0x06}, Category::kDriverStatus, 6,
       "driver status 0x06 (DRIVER_TIMEOUT)"},
      {"driver sense alone is no error", 0, {0, 0, 0x08}, Category::kNone, 0, ""},
      {"busy", 0, {0x08}, Category::kDeviceStatus, 8, "device status 0x08 (BUSY)"},
      {"reservation conflict", 0, {0x18}, Category::kDeviceStatus, 0x18,
       "device status 0x18 (RESERVATION CONFLICT)"},
      {"unnamed status", 0, {0x7E}, Category::kDeviceStatus, 0x7E, "device status 0x7e"},
      {"illegal request, fixed sense", 0, {0x02, 0, 0x08, illegalFixed}, Category::kSenseKey, 5,
       "CHECK CONDITION, sense key 0x5 (ILLEGAL REQUEST), ASC/ASCQ 0x24/0x00"},
      {"fixed sense without ASC", 0, {0x02, 0, 0x08, shortFixed}, Category::kSenseKey, 2,
       "CHECK CONDITION, sense key 0x2 (NOT READY)"},
      {"unit attention, descriptor sense", 0, {0x02, 0, 0x08, descriptor}, Category::kSenseKey, 6,
       "CHECK CONDITION, sense key 0x6 (UNIT ATTENTION), ASC/ASCQ 0x29/0x01"},
      {"recovered error counts as done", 0, {0x02, 0, 0x08, recovered}, Category::kNone, 0, ""},
      {"check condition without sense", 0, {0x02}, Category::kDeviceStatus, 2,
       "device status 0x02 (CHECK CONDITION), no sense data"},
      {"sense of an unknown format", 0, {0x02, 0, 0x08, unknownFormat}, Category::kDeviceStatus, 2,
       "device status 0x02 (CHECK CONDITION), no sense data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sg_io_hdr_t done{};
    done.status = c.done.status;
    done.host_status = c.done.host;
    done.driver_status = c.done.driver;
    done.sb_len_wr = static_cast<unsigned char>(c.done.sense.size());
    const PlatformError result =
        ClassifySgResult(c.ioctlErrno, done, c.done.sense.empty() ? nullptr : c.done.sense.data());
    EXPECT_EQ(result.GetCategory(), c.category);
    EXPECT_EQ(result.Code(), c.code);
    EXPECT_EQ(result.Text(), c.text);
  }
}

}  // namespace
}  // namespace qv
