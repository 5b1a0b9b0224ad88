#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::trap_settings {

// Where the trap settings live in the main settings file. Numbers there are
// hexadecimal text (see ConfigStore).
inline constexpr const char* kTrapPath = "/root/snmp/trap";
// Path of destination N, built from kTrapPath and N.
inline constexpr const char* kDestinationPathFormat = "%s/trap%d";
inline constexpr const char* kLevelFlagName = "levelflag";
inline constexpr const char* kAddressName = "ip";
inline constexpr const char* kPortName = "port";
// Community of the traps; not shown on any page or console line.
inline constexpr const char* kCommunityName = "community";
// Private enterprise number inside the trap OID.
inline constexpr const char* kEnterpriseName = "enterprise";

inline constexpr int kDestinationCount = 3;
// The address is read into a buffer of this size (at most 31 characters).
inline constexpr size_t kAddressBufferSize = 32;
// Longest community read from the settings, plus its terminating zero.
inline constexpr size_t kCommunityBufferSize = 256;

inline constexpr const char* kDefaultCommunity = "public";
// The enterprise number reserved for documentation (RFC 5612).
inline constexpr uint32_t kDefaultEnterprise = 32473;
// The standard trap port, used for a destination whose port is 0.
inline constexpr uint16_t kStandardTrapPort = 162;

}  // namespace qv::trap_settings
