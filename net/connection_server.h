#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/client_session.h"
#include "net/comm_agent.h"
#include "net/comm_client.h"
#include "net/eviction_policy.h"
#include "net/instance_id_allocator.h"
#include "net/loggable.h"
#include "net/progress_beat.h"
#include "net/protocol_handler.h"
#include "net/thread_pool.h"
#include "platform/clock.h"

namespace qv {

// Serves one TCP port: an accept thread takes connections one by one (at most
// five registered at once) and gives each a ClientSession, an instance ID
// from the allocator shared by every server of the process and two threads
// running the handler's ServeReceive and ServeSend. The last of a
// connection's two threads to finish frees it. The threads come from the
// server's pool: a thread whose connection has ended parks and serves the
// next one.
//
// While every slot is taken and a client waits, the connection chosen by
// EvictionPolicy (a quiet one of the address holding the most slots) is
// asked to leave; the policy is asked again at each 100 ms step while a
// client waits. For a handler that AdmitsByAddress, the waiting client is
// taken in first and judged by its address (EvictionPolicy::Admit): it is
// closed at once, or held until the slot it makes free (or any other) is
// free, judged again at each step. The handler stamps its sessions' activity
// on the server's clock (the real one in the program).
//
// Lifetime: threads are never killed. Stop closes the listener, joins the
// accept thread and shuts the clients down, waiting a bounded time for them;
// once they are gone it joins the pool's threads. The destructor keeps
// shutting remaining clients down until their threads have returned and
// joins every thread, so no thread outlives the server, its handler or its
// table.
//
// Every timed wait (the accept pause while full, the rounds of Stop and of
// the destructor) runs on the server's clock and ends early when a
// connection leaves.
//
// Threading: Start, Stop and the destructor are called by the owner; Stop is
// serialised by `m_stopMutex`. The client table and the finished list are
// guarded by `m_tableMutex` (lock order: stop, table, then the instance-ID
// allocator, a client's close lock or a session's lock; the console lock
// last).
class ConnectionServer : public Loggable {
 public:
  static constexpr size_t kMaxClients = 5;

  // `instanceIds` (not owned) must outlive the server.
  ConnectionServer(std::unique_ptr<CommAgent> listener,
                   std::unique_ptr<ProtocolHandler> handler,
                   uint8_t controllerIndex, int bufferId, InstanceIdAllocator& instanceIds,
                   Clock& clock = Clock::Real());
  ~ConnectionServer() override;

  void SetLogger(Logger* sink) override;

  // Listens and starts the accept thread; 0, or -1 after logging why.
  int Start();
  // Ends accepting and shuts the clients down; a second call does nothing.
  void Stop();
  // Ends accepting (the listener is closed and the accept thread joined)
  // and leaves the registered connections running to their own end. Stop or
  // the destructor then ends them.
  void StopAccepting();
  // Why the listener could not listen (see CommAgent::ListenFailure).
  std::string ListenFailure() const { return m_listener->ListenFailure(); }

  // Number of registered connections.
  size_t ClientCount() const { return m_clientCount.load(); }
  bool IsAcceptRunning() const { return m_acceptRunning.load(); }
  // Whether the accept loop waits for a connection now or took a step at
  // `since` or later; a server that does not accept (never started, or its
  // listener failed) is not stuck either.
  bool ShowsProgressSince(Clock::TimePoint since) const {
    return !m_acceptRunning.load() || m_acceptBeat.ShownSince(since);
  }

 private:
  struct Connection;
  using ConnectionList = std::list<std::unique_ptr<Connection>>;

  // 0 asks the allocator for a new ID, nonzero frees that ID.
  uint8_t UpdateInstanceID(uint8_t id) { return m_instanceIds.Update(id); }
  void AcceptLoop();
  // A step of the full accept loop: until a slot is free (or the listener
  // closed), at most kFullStep.
  void WaitForRoom();
  // Takes the waiting client in and keeps it until it gets a slot or is
  // closed (for a handler that AdmitsByAddress).
  void AdmitWhileFull();
  // Logs `line` (unless null), closes the listener and joins the accept
  // thread; false (and nothing logged) when none ran. Under m_stopMutex.
  bool EndAcceptThread(const char* line);
  bool LaunchClient(std::unique_ptr<CommClient> client);
  void RunSide(Connection* connection, bool receiveSide);
  void AbandonLaunch(ConnectionList& pending);

  // Client table operations; each takes the table lock.
  void AddClient(ConnectionList& pending);
  void ReleaseClient(Connection* connection);
  void AskOneToLeave();
  // Under the table lock: what EvictionPolicy sees of the registered
  // connections, in table order; and the request to leave of the one at
  // `index`, chosen on `seen`.
  std::vector<EvictionPolicy::Candidate> Candidates() const;
  void AskToLeave(size_t index, const ClientSession::IdleRecord& seen);
  // While full: the newcomer from `peer` judged (see EvictionPolicy::Admit);
  // false when it is refused.
  bool MakeRoomFor(const std::string& peer);
  bool IsEmpty();
  void ShutdownAll();
  template <typename Operation>
  bool Guarded(Operation operation);

  void ReapFinished();
  void WaitForAllClients();

  std::unique_ptr<CommAgent> m_listener;
  std::unique_ptr<ProtocolHandler> m_handler;
  const uint8_t m_controllerIndex;
  const int m_bufferId;
  InstanceIdAllocator& m_instanceIds;  // locks itself
  Clock& m_clock;  // shared, any thread

  std::mutex m_stopMutex;                  // serialises Stop
  std::thread m_acceptThread;              // touched by the owner thread only
  bool m_acceptingEnded = false;           // by StopAccepting; guarded by m_stopMutex
  std::atomic<bool> m_acceptRunning{false};
  ProgressBeat m_acceptBeat{m_clock};      // the accept loop's; locks itself

  std::mutex m_tableMutex;
  std::condition_variable m_tableChanged;  // signalled when a client leaves; used with m_tableMutex
  ConnectionList m_table;                   // registered; guarded by m_tableMutex
  ConnectionList m_finished;                // released by both sides, to free; guarded by m_tableMutex
  std::atomic<size_t> m_clientCount{0};    // size of m_table, readable without the lock
  ThreadPool m_pool{2 * kMaxClients + 2};   // the connections' threads; locks itself
};

}  // namespace qv
