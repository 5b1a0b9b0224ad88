#pragma once

#include "net/client_session.h"
#include "net/comm_client.h"
#include "net/loggable.h"

namespace qv {

// The connection handler of a port. One handler serves every connection of
// its server from many threads at once; per-connection state lives in the
// session and in locals.
//
// Contract for ServeReceive and ServeSend: wait (polling about every
// millisecond) until the session's state is kSessionRunning, returning at once
// if it becomes kSessionEnded; then serve while it stays kSessionRunning;
// return when this side of the connection is finished.
class ProtocolHandler : public Loggable {
 public:
  virtual void ServeReceive(CommClient* client, ClientSession* session) = 0;
  virtual void ServeSend(CommClient* client, ClientSession* session) = 0;
  virtual bool IsOwnProtocol(CommClient* client) = 0;

 protected:
  // The first half of the contract: polls about every millisecond; true once
  // the session is running, false if it ended first or if the other side
  // already finished (running was missed).
  static bool AwaitRunning(const ClientSession& session);
};

}  // namespace qv
