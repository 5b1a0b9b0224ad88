#pragma once

#include "snmp/trap_sender.h"

namespace qv {

// Sends traps and informs with Net-SNMP's single-session API: one session
// per trap, opened for the target and closed right after the send (a trap
// waits for nothing; an inform for its acknowledgement, kInformAnswerWaitMs
// at most).
//
// The library is initialised once, by the first constructor: without its
// configuration files, persistent state or MIB files, so it neither reads
// nor writes anything under the system's folders. Construct the sender
// before any thread can send (the library's initialisation is not
// thread-safe). The library has no locks of its own, so the sends of all
// threads take turns: a trap may wait for an inform's try under way (at
// most kInformAnswerWaitMs, and an SNMPv3 inform's engine discovery).
//
// Threading: Send may be called from any thread; one process-wide mutex
// serialises the library's use.
class NetSnmpTrapSender : public TrapSender {
 public:
  NetSnmpTrapSender();
  TrapSendStatus Send(const TrapTarget& target, const TrapContent& content,
                      std::string& error) override;
};

}  // namespace qv
