#include "platform/scsi_sg_result.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace qv {

namespace {

using Category = PlatformError::Category;

constexpr uint8_t kDriverSense = 0x08;  // "sense data present", not an error
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kStatusConditionMet = 0x04;
constexpr int kSenseNoSense = 0x0;
constexpr int kSenseRecovered = 0x1;

// Linux host byte values (DID_*), indexed by value.
const char* const kHostNames[] = {
    "DID_OK",          "DID_NO_CONNECT",       "DID_BUS_BUSY",           "DID_TIME_OUT",
    "DID_BAD_TARGET",  "DID_ABORT",            "DID_PARITY",             "DID_ERROR",
    "DID_RESET",       "DID_BAD_INTR",         "DID_PASSTHROUGH",        "DID_SOFT_ERROR",
    "DID_IMM_RETRY",   "DID_REQUEUE",          "DID_TRANSPORT_DISRUPTED", "DID_TRANSPORT_FAILFAST",
    "DID_TARGET_FAILURE", "DID_NEXUS_FAILURE", "DID_ALLOC_FAILURE",      "DID_MEDIUM_ERROR",
    "DID_TRANSPORT_MARGINAL",
};

// Linux driver byte values (DRIVER_*, low nibble), indexed by value.
const char* const kDriverNames[] = {
    "DRIVER_OK",      "DRIVER_BUSY",    "DRIVER_SOFT",    "DRIVER_MEDIA", "DRIVER_ERROR",
    "DRIVER_INVALID", "DRIVER_TIMEOUT", "DRIVER_HARD",    "DRIVER_SENSE",
};

const char* const kSenseKeyNames[] = {
    "NO SENSE",        "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",
    "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
    "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
    "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE",      "COMPLETED",
};

const char* DeviceStatusName(uint8_t status) {
  switch (status) {
    case 0x00: return "GOOD";
    case 0x02: return "CHECK CONDITION";
    case 0x04: return "CONDITION MET";
    case 0x08: return "BUSY";
    case 0x10: return "INTERMEDIATE";
    case 0x14: return "INTERMEDIATE-CONDITION MET";
    case 0x18: return "RESERVATION CONFLICT";
    case 0x22: return "COMMAND TERMINATED";
    case 0x28: return "TASK SET FULL";
    case 0x30: return "ACA ACTIVE";
    case 0x40: return "TASK ABORTED";
    default: return nullptr;
  }
}

template <size_t N>
const char* NameOf(const char* const (&names)[N], unsigned value) {
  return value < N ? names[value] : nullptr;
}

// "<what> 0x<value, `digits` wide>" and " (<name>)" when the value has one.
std::string Describe(const char* what, unsigned value, int digits, const char* name) {
  char text[96];
  if (name != nullptr) {
    std::snprintf(text, sizeof text, "%s 0x%0*x (%s)", what, digits, value, name);
  } else {
    std::snprintf(text, sizeof text, "%s 0x%0*x", what, digits, value);
  }
  return text;
}

// What the sense data says: its key, and the additional sense code and
// qualifier when the data is long enough to hold them.
struct Sense {
  int key = -1;
  int asc = -1;
  int ascq = -1;
};

Sense ReadSense(const uint8_t* sense, uint8_t length) {
  Sense result;
  if (sense == nullptr || length < 3) return result;
  const uint8_t code = sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) {  // descriptor format
    result.key = sense[1] & 0x0F;
    if (length >= 4) {
      result.asc = sense[2];
      result.ascq = sense[3];
    }
  } else if (code == 0x70 || code == 0x71) {  // fixed format
    result.key = sense[2] & 0x0F;
    if (length >= 14) {
      result.asc = sense[12];
      result.ascq = sense[13];
    }
  }
  return result;
}

PlatformError TransportError(int error) {
  if (error == EPERM || error == EACCES) {
    return PlatformError(Category::kTransport, error, "permission denied: CAP_SYS_RAWIO missing");
  }
  return PlatformError(Category::kTransport, error, "SG_IO failed: " + ErrnoText(error));
}

PlatformError CheckConditionError(const uint8_t* sense, uint8_t length) {
  const Sense said = ReadSense(sense, length);
  if (said.key == kSenseNoSense || said.key == kSenseRecovered) return PlatformError();
  if (said.key < 0) {
    return PlatformError(Category::kDeviceStatus, kStatusCheckCondition,
                         Describe("device status", kStatusCheckCondition, 2, "CHECK CONDITION") +
                             ", no sense data");
  }
  std::string text = "CHECK CONDITION, " +
                     Describe("sense key", static_cast<unsigned>(said.key), 1,
                              NameOf(kSenseKeyNames, static_cast<unsigned>(said.key)));
  if (said.asc >= 0) {
    char codes[32];
    std::snprintf(codes, sizeof codes, ", ASC/ASCQ 0x%02x/0x%02x", said.asc, said.ascq);
    text += codes;
  }
  return PlatformError(Category::kSenseKey, said.key, std::move(text));
}

}  // namespace

PlatformError ClassifySgResult(int ioctlErrno, const sg_io_hdr_t& done, const uint8_t* sense) {
  if (ioctlErrno != 0) return TransportError(ioctlErrno);
  if (done.host_status != 0) {
    return PlatformError(Category::kHostStatus, done.host_status,
                         Describe("host status", done.host_status, 2,
                                  NameOf(kHostNames, done.host_status)));
  }
  if ((done.driver_status & ~kDriverSense) != 0) {
    return PlatformError(Category::kDriverStatus, done.driver_status,
                         Describe("driver status", done.driver_status, 2,
                                  NameOf(kDriverNames, done.driver_status & 0x0Fu)));
  }
  switch (done.status) {
    case kStatusGood:
    case kStatusConditionMet: return PlatformError();
    case kStatusCheckCondition: return CheckConditionError(sense, done.sb_len_wr);
    default:
      return PlatformError(
          Category::kDeviceStatus, done.status,
          Describe("device status", done.status, 2, DeviceStatusName(done.status)));
  }
}

}  // namespace qv
