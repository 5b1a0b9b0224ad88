#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/comm_client.h"
#include "net/loggable.h"

namespace qv {

// One listening endpoint.
//
// Threading: Accept runs on one thread (the server's accept thread) while
// Close may be called from another; closing is what ends a blocked Accept.
class CommAgent : public Loggable {
 public:
  virtual int Listen() = 0;
  // Stores the accepted client (or null) in `client`; 0 on success, -1 when
  // the listener is closed or accepting failed.
  virtual int Accept(std::unique_ptr<CommClient>& client) = 0;
  virtual int Close() = 0;
  virtual int IsListening() = 0;
  // True when a client waits to be accepted; never blocks. May be called
  // from the accept thread while it does not accept.
  virtual bool HasWaitingClient() { return false; }
  // Why the last Listen failed, as it was logged; empty when it did not (or
  // the endpoint does not tell).
  virtual std::string ListenFailure() { return {}; }
  // From the accept thread, while it does not accept: waits up to `timeout`
  // until a client waits to be accepted, Nudge is called or the endpoint
  // closes. False at once when the endpoint cannot wait so (the caller then
  // waits in its own way).
  virtual bool WaitForClient(std::chrono::milliseconds /*timeout*/) { return false; }
  // Ends a WaitForClient under way, or the next one, at once. Any thread.
  virtual void Nudge() {}
};

}  // namespace qv
