#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmp/ipv4_address.h"

namespace qv {

// Whether a notification is sent and forgotten (an SNMPv2-Trap) or sent
// until the receiver acknowledges it (an InformRequest).
enum class TrapKind { kTrap, kInform };

// SNMPv3 with the user-based security model, authPriv only: HMAC-SHA-256 or
// HMAC-SHA-512 authentication and AES-128 privacy.
struct UsmCredentials {
  enum class Auth { kSha256, kSha512 };
  std::string user;
  Auth auth = Auth::kSha256;
  std::string authPassPhrase;  // in the clear in memory only
  std::string privPassPhrase;
  bool operator==(const UsmCredentials&) const = default;
};

// Where one trap goes.
struct TrapTarget {
  Ipv4Address address;
  uint16_t port = 0;  // never 0: the notifier puts the standard port there
  std::string community;  // SNMPv2c
  TrapKind kind = TrapKind::kTrap;
  bool isV3 = false;
  UsmCredentials usm;    // isV3
  std::string engineId;  // isV3: this service's engine ID, authoritative for its traps
  bool operator==(const TrapTarget&) const = default;
};

// One variable binding after sysDescr.0.
struct TrapBinding {
  enum class Kind { kOctets, kInteger, kUnsigned };
  std::vector<uint32_t> oid;
  Kind kind = Kind::kOctets;
  std::string octets;   // kOctets: the bytes as given
  int64_t number = 0;   // kInteger (Integer32), kUnsigned (Unsigned32)
  bool operator==(const TrapBinding&) const = default;
};

// What one SNMPv2-Trap carries: sysUpTime.0, snmpTrapOID.0 and sysDescr.0
// in this order, then the further bindings.
struct TrapContent {
  uint32_t upTime = 0;            // sysUpTime.0, hundredths of a second
  std::vector<uint32_t> trapOid;  // the value of snmpTrapOID.0
  std::string text;  // the OCTET STRING of sysDescr.0, its bytes as given
  std::vector<TrapBinding> bindings;
  bool operator==(const TrapContent&) const = default;
};

enum class TrapSendStatus {
  kSent,           // a trap sent, an inform acknowledged
  kSendFailed,     // the library refused or could not send the packet
  kSessionFailed,  // no session could be made; the error text says why
  kNoAnswer,       // an inform that was not acknowledged within the wait
};

// The seam in front of the SNMP library: encoding and transport of one
// trap or one inform's try. The notifier keeps the order, filtering and
// locking.
//
// Threading: Send is called from several threads at once (the notifier's
// callers for traps, each inform queue's thread for its tries), so
// implementations are thread-safe; a trap's Send must never wait for an
// inform's answer.
class TrapSender {
 public:
  virtual ~TrapSender() = default;
  // Sends one trap to `target` from a UDP socket bound to 0.0.0.0 with a
  // port the system chooses. For an inform target: one InformRequest, and a
  // wait of up to kInformAnswerWait for its acknowledgement (no retry). On
  // kSessionFailed `error` holds the library's text for it.
  virtual TrapSendStatus Send(const TrapTarget& target,
                              const TrapContent& content,
                              std::string& error) = 0;

  static constexpr int kInformAnswerWaitMs = 2000;
};

}  // namespace qv
