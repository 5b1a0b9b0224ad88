#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/comm_agent.h"
#include "platform/platform_error.h"
#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv {

// A listening TCP endpoint on one port: on every interface, or on one IPv4
// address (127.0.0.1 for the any-address flag cleared).
//
// A Listen that fails logs "bind error" (the socket could not be made or
// bound) or "listen error" at level 2, followed by the port and the cause:
// "bind error on port 7402: Address already in use"; a listener on one
// address names it too: "bind error on 10.0.0.5 port 7402: Cannot assign
// requested address".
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
  // Large enough that a burst of clients (fifty at once) is queued while the
  // five slots are taken, instead of losing connection requests that the
  // clients then repeat only after a second or more.
  static constexpr int kBacklog = 128;
  // The address (host byte order) that stands for every interface.
  static constexpr uint32_t kEveryInterface = 0;

  SocketCommAgent(int port, bool anyAddress, SocketApi& api = SocketApi::System());
  // Listens on `address` (IPv4, host byte order), kEveryInterface for all.
  SocketCommAgent(int port, uint32_t address, SocketApi& api = SocketApi::System());
  ~SocketCommAgent() override;

  int Listen() override;
  int Accept(std::unique_ptr<CommClient>& client) override;
  int Close() override;
  int IsListening() override;
  bool HasWaitingClient() override;
  std::string ListenFailure() override;
  bool WaitForClient(std::chrono::milliseconds timeout) override;
  void Nudge() override;

  // The port actually bound (useful with port 0), or -1 when not listening.
  int BoundPort();

 private:
  enum class Step { kAccepted, kRetry, kClosed, kFatal };
  int ListenFailed(const char* what, const PlatformError& cause);
  Step AcceptOnce(std::unique_ptr<CommClient>& client);
  Step AcceptWithSpare(UniqueFd* accepted, std::string* peer);
  void DropOneConnection();
  void LeaveAccept();

  SocketApi& m_api;
  const int m_port;
  const uint32_t m_address;
  std::mutex m_mutex;
  std::condition_variable m_acceptLeft;
  UniqueFd m_socket;
  UniqueFd m_wake;
  UniqueFd m_nudge;             // ends a WaitForClient; also signalled by Close
  UniqueFd m_spare;             // reserve descriptor for the out-of-descriptors case
  bool m_accepting = false;     // an Accept or WaitForClient is using m_socket
  std::atomic<int> m_listening{0};
  std::string m_listenFailure;  // guarded by m_mutex
};

}  // namespace qv
