#pragma once

#include <atomic>
#include <string>

#include "common/critical_lock.h"
#include "net/comm_client.h"
#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv {

// One connected TCP stream with timed receive, peek and send.
//
// Results of Receive/Peek/Send: a byte count, 0 when not connected,
// kCommTimeout when the wait timed out, kCommError when the wait failed or
// (receive) the peer closed or recv failed, -1 (send) when the whole buffer
// was not taken in one call.
//
// Threading: one thread may receive while another sends; Shutdown may be
// called from any thread at any time. Close is serialised by `m_closeLock`;
// the descriptor must not be closed while another thread is inside
// Receive/Peek/Send (the connection server closes only after both of a
// connection's threads have finished).
class SocketClient : public CommClient {
 public:
  // A connection accepted by a listener.
  SocketClient(UniqueFd acceptedSocket, std::string peerName,
               SocketApi& api = SocketApi::System());
  // An outgoing IPv4 connection; check IsConnected afterwards.
  SocketClient(const std::string& host, int port, int family,
               SocketApi& api = SocketApi::System());
  ~SocketClient() override;

  int Peek(char* buffer, int size, int timeout_us) override;
  int Receive(char* buffer, int size, int timeout_us) override;
  int Send(const char* data, int length, int timeout_us) override;
  int SendMore(const char* data, int length, int timeout_us) override;
  void Flush() override;
  int IsConnected() override;
  int GetTimings(double* record) override;
  int Shutdown() override;
  int Close() override;
  int ReportBroken(int code) override;
  std::string Describe() override;
  std::string PeerAddress() override { return m_peerName; }

 private:
  int ReceiveWith(char* buffer, int size, int timeout_us, bool peek);
  int SendWith(const char* data, int length, int timeout_us, bool more);

  SocketApi& m_api;
  UniqueFd m_socket;           // guarded by m_closeLock for closing
  int m_handle = -1;           // the descriptor number, kept for Describe
  std::atomic<int> m_connected{0};
  std::string m_peerName;     // set at construction, read-only afterwards
  CriticalLock m_closeLock;
  int m_closeCount = 0;       // guarded by m_closeLock
};

}  // namespace qv
