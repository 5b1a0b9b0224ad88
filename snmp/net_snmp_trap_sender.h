#pragma once

#include "snmp/trap_sender.h"

namespace qv {

// Sends traps with Net-SNMP's single-session API: one session per trap,
// opened for the target and closed right after the send (traps are not
// acknowledged, so nothing waits for a reply).
//
// The library is initialised once, by the first constructor: without its
// configuration files, persistent state or MIB files, so it neither reads
// nor writes anything under the system's folders. Construct the sender
// before any thread can send (the library's initialisation is not
// thread-safe; the single-session calls are, one session per caller).
//
// Threading: Send may be called from any thread; the notifier serialises it.
class NetSnmpTrapSender : public TrapSender {
 public:
  NetSnmpTrapSender();
  TrapSendStatus Send(const TrapTarget& target, const TrapContent& content,
                      std::string& error) override;
};

}  // namespace qv
