#pragma once

#include <chrono>
#include <memory>

#include "snmp/trap_sender.h"

namespace qv {

// Sends traps and informs with Net-SNMP's asynchronous single-session API,
// all on one thread of the sender's own that owns every session: a trap is
// handed to it and sent at once (a session opened for it and closed right
// after); an inform's try is sent and its acknowledgement waited for there
// among the other tries and traps, so that a trap never waits behind an
// inform. An SNMPv3 inform first learns the receiver's engine ID by a probe
// (an unauthenticated request the receiver answers with a report), sent
// and waited for the same way.
//
// The library is initialised once, by the first constructor: without its
// configuration files, persistent state or MIB files, so it neither reads
// nor writes anything under the system's folders. Construct the sender
// before any thread can send (the library's initialisation is not
// thread-safe).
//
// Threading: Send may be called from any thread: it hands the work to the
// sender's thread and waits for its outcome (a trap: the send; an inform:
// its acknowledgement, at most `answerWait` after the send, the probe's
// wait before it). The library has no locks of its own: a process-wide
// mutex, held only while the library works and never while it waits for
// the network, keeps several senders' threads apart. The destructor ends
// every try still waiting (kNoAnswer) and joins the thread.
class NetSnmpTrapSender : public TrapSender {
 public:
  explicit NetSnmpTrapSender(
      std::chrono::milliseconds answerWait = std::chrono::milliseconds(kInformAnswerWaitMs));
  ~NetSnmpTrapSender() override;
  NetSnmpTrapSender(const NetSnmpTrapSender&) = delete;
  NetSnmpTrapSender& operator=(const NetSnmpTrapSender&) = delete;

  TrapSendStatus Send(const TrapTarget& target, const TrapContent& content,
                      std::string& error) override;

 private:
  class Worker;  // the thread and its sessions
  std::unique_ptr<Worker> m_worker;
};

}  // namespace qv
