#pragma once

#include <scsi/sg.h>

#include <cstdint>

#include "platform/platform_error.h"

namespace qv {

// Judges a completed SG_IO request the way sg3_utils does, first failure
// wins: the ioctl's errno (transport), then the host (adapter) status, then
// the driver status, then the device status; a CHECK CONDITION is judged by
// its sense key, where NO SENSE and RECOVERED ERROR count as done. `sense`
// holds `done.sb_len_wr` bytes (may be null when there are none).
//
// The texts name the value and its symbol, e.g. "host status 0x01
// (DID_NO_CONNECT)", "CHECK CONDITION, sense key 0x5 (ILLEGAL REQUEST),
// ASC/ASCQ 0x24/0x00"; an SG_IO refused with EPERM or EACCES (the kernel
// lets WRITE BUFFER through only with CAP_SYS_RAWIO) says "permission denied:
// CAP_SYS_RAWIO missing".
//
// Threading: a pure function.
PlatformError ClassifySgResult(int ioctlErrno, const sg_io_hdr_t& done, const uint8_t* sense);

}  // namespace qv
