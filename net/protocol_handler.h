#pragma once

#include "net/client_session.h"
#include "net/comm_client.h"
#include "net/loggable.h"

namespace qv {

// The connection handler of a port. One handler serves every connection of
// its server from many threads at once; per-connection state lives in the
// session and in locals.
//
// Contract for ServeReceive and ServeSend: wait until the session is
// kRunning, returning at once if it ends (or its other side finishes)
// instead; then serve while it stays kRunning; return when this side of the
// connection is finished. Waits are on the session's signal, never a sleep.
class ProtocolHandler : public Loggable {
 public:
  virtual void ServeReceive(CommClient* client, ClientSession* session) = 0;
  virtual void ServeSend(CommClient* client, ClientSession* session) = 0;
  virtual bool IsOwnProtocol(CommClient* client) = 0;
  // Whether a full server takes a waiting client in and judges it by its
  // address (see EvictionPolicy::Admit) instead of leaving it waiting to be
  // accepted: for connections that a client can hold by trickling bytes.
  virtual bool AdmitsByAddress() const { return false; }

 protected:
  // The first half of the contract: blocks while the session is launching;
  // true once it is running, false if it ended first or if the other side
  // already finished (kClosing: running was missed).
  static bool AwaitRunning(const ClientSession& session);
};

}  // namespace qv
