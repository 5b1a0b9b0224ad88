#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/comm_agent.h"
#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv {

// A listening TCP endpoint on one port (all interfaces, or 127.0.0.1 only).
//
// Accept waits on the listening socket together with a wake-up event, so
// Close from another thread makes a blocked Accept return -1 at once; the
// descriptor is closed only after the Accept in progress has left it.
// Transient accept failures (aborted connections, interrupted calls, out of
// descriptors, short of memory) keep the listener listening; any other
// failure logs "SocketCommAgent::Accept failed", closes it and returns -1.
//
// Threading: Accept runs on one thread; Close, IsListening and the destructor
// may run on others. `m_mutex` guards the descriptors and `m_accepting`.
class SocketCommAgent : public CommAgent {
 public:
  static constexpr int kBacklog = 8;

  SocketCommAgent(int port, bool anyAddress, SocketApi& api = SocketApi::System());
  ~SocketCommAgent() override;

  int Listen() override;
  int Accept(std::unique_ptr<CommClient>& client) override;
  int Close() override;
  int IsListening() override;

  // The port actually bound (useful with port 0), or -1 when not listening.
  int BoundPort();

 private:
  enum class Step { kAccepted, kRetry, kClosed, kFatal };
  Step AcceptOnce(std::unique_ptr<CommClient>& client);
  Step AcceptWithSpare(UniqueFd* accepted, std::string* peer);
  void DropOneConnection();
  void LeaveAccept();

  SocketApi& m_api;
  const int m_port;
  const bool m_anyAddress;
  std::mutex m_mutex;
  std::condition_variable m_acceptLeft;
  UniqueFd m_socket;
  UniqueFd m_wake;
  UniqueFd m_spare;             // reserve descriptor for the out-of-descriptors case
  bool m_accepting = false;     // an Accept is using m_socket
  std::atomic<int> m_listening{0};
};

}  // namespace qv
