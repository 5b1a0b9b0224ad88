#include "net/connection_server.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include <optional>
#include <vector>

#include "net/eviction_policy.h"
#include "net/spawn_thread.h"

namespace qv {
namespace {

constexpr char kShuttingDown[] = "Server is shutting down...";
// The longest wait of the accept loop while every slot is taken.
constexpr std::chrono::milliseconds kFullStep{100};

}  // namespace

// Both sides run on pool threads; the counts tell when neither touches the
// connection any more (a side's last use of it is its release).
struct ConnectionServer::Connection {
  std::unique_ptr<CommClient> client;
  ClientSession session;
  int sidesStarted = 0;   // written by the accept thread before registering
  int sidesReleased = 0;  // guarded by the server's m_tableMutex
};

ConnectionServer::ConnectionServer(std::unique_ptr<CommAgent> listener,
                                   std::unique_ptr<ProtocolHandler> handler,
                                   uint8_t controllerIndex, int bufferId,
                                   InstanceIdAllocator& instanceIds,
                                   Clock& clock)
    : m_listener(std::move(listener)),
      m_handler(std::move(handler)),
      m_controllerIndex(controllerIndex),
      m_bufferId(bufferId),
      m_instanceIds(instanceIds),
      m_clock(clock) {}

ConnectionServer::~ConnectionServer() {
  Stop();
  WaitForAllClients();
  m_pool.Stop();
}

void ConnectionServer::SetLogger(Logger* sink) {
  Loggable::SetLogger(sink);
  m_listener->SetLogger(sink);
  m_handler->SetLogger(sink);
}

int ConnectionServer::Start() {
  if (m_acceptThread.joinable()) return -1;
  if (m_listener->Listen() != 0) {
    Log(Logger::kError, "Failed to start listening");
    return -1;
  }
  m_acceptRunning = true;
  if (SpawnThread(m_acceptThread, [this] { AcceptLoop(); }) != 0) {
    m_acceptRunning = false;
    Log(Logger::kError, "Failed to create accept thread.");
    return -1;
  }
  return 0;
}

bool ConnectionServer::EndAcceptThread(const char* line) {
  if (!m_acceptThread.joinable()) return false;
  if (line != nullptr) Log(Logger::kInformation, "%s", line);
  m_listener->Close();
  {
    // Wakes an accept thread that waits for a free slot; it sees the closed
    // listener and returns.
    std::lock_guard<std::mutex> table(m_tableMutex);
    m_tableChanged.notify_all();
  }
  m_acceptThread.join();
  m_acceptRunning = false;
  return true;
}

void ConnectionServer::StopAccepting() {
  std::lock_guard<std::mutex> hold(m_stopMutex);
  if (EndAcceptThread(nullptr)) m_acceptingEnded = true;
}

void ConnectionServer::Stop() {
  std::lock_guard<std::mutex> hold(m_stopMutex);
  // After StopAccepting the clients still run: they are shut down here.
  const bool retired = std::exchange(m_acceptingEnded, false);
  if (retired) {
    Log(Logger::kInformation, "%s", kShuttingDown);
  } else if (!EndAcceptThread(kShuttingDown)) {
    return;
  }

  for (int rounds = static_cast<int>(kMaxClients * ClientCount() + 1);
       rounds != 0 && !IsEmpty(); --rounds) {
    ShutdownAll();
    {
      std::unique_lock<std::mutex> table(m_tableMutex);
      m_clock.WaitFor(table, m_tableChanged, std::chrono::milliseconds(1000),
                      [this] { return m_table.empty(); });
    }
    std::printf("wait %d\n", rounds);
    std::fflush(stdout);
  }
  ReapFinished();
  // A client that did not end keeps its threads; the destructor joins them.
  if (IsEmpty()) m_pool.Stop();
}

void ConnectionServer::AcceptLoop() {
  for (;;) {
    m_acceptBeat.Beat();
    ReapFinished();
    while (ClientCount() >= kMaxClients && m_listener->IsListening() != 0) {
      m_acceptBeat.Beat();
      // A browser already waiting makes room for itself; then, or when the
      // listener cannot wait for one, the step waits for a connection to
      // end. Otherwise it waits for a browser to arrive, which a connection
      // that ends (its release nudges the listener) or Stop also ends, so
      // neither a freed slot nor a new browser waits out a step.
      const bool waiting = m_listener->HasWaitingClient();
      if (waiting && m_handler->AdmitsByAddress()) {
        AdmitWhileFull();
      } else {
        if (waiting) AskOneToLeave();
        if (waiting || !m_listener->WaitForClient(kFullStep)) WaitForRoom();
      }
      ReapFinished();
    }
    std::unique_ptr<CommClient> client;
    m_acceptBeat.SetWaiting(true);
    const int accepted = m_listener->Accept(client);
    m_acceptBeat.SetWaiting(false);
    if (accepted == -1) break;
    if (client) LaunchClient(std::move(client));
  }
  m_acceptRunning = false;
}

void ConnectionServer::WaitForRoom() {
  std::unique_lock<std::mutex> table(m_tableMutex);
  m_clock.WaitFor(table, m_tableChanged, kFullStep, [this] {
    return m_table.size() < kMaxClients || m_listener->IsListening() == 0;
  });
}

// The newcomer is held here, outside the table, until it gets a slot or is
// refused; other clients wait to be accepted meanwhile.
void ConnectionServer::AdmitWhileFull() {
  std::unique_ptr<CommClient> newcomer;
  m_acceptBeat.SetWaiting(true);
  const int accepted = m_listener->Accept(newcomer);
  m_acceptBeat.SetWaiting(false);
  if (accepted == -1 || !newcomer) return;  // a closed listener ends the accept loop
  const std::string peer = newcomer->PeerAddress();
  for (;;) {
    m_acceptBeat.Beat();
    ReapFinished();
    if (m_listener->IsListening() == 0) break;
    if (ClientCount() < kMaxClients) {
      LaunchClient(std::move(newcomer));
      return;
    }
    if (!MakeRoomFor(peer)) break;
    WaitForRoom();
  }
  newcomer->Close();
}

bool ConnectionServer::LaunchClient(std::unique_ptr<CommClient> client) {
  ConnectionList pending;
  try {
    pending.push_back(std::make_unique<Connection>());
  } catch (const std::exception&) {
    client->Close();
    return false;
  }
  Connection* connection = pending.back().get();
  connection->client = std::move(client);
  ClientSession& session = connection->session;
  session.instanceId = UpdateInstanceID(0);
  if (session.instanceId == 0) {
    AbandonLaunch(pending);
    return false;
  }
  session.controllerIndex = m_controllerIndex;
  session.bufferId = m_bufferId;
  session.SetState(SessionState::kLaunching);
  if (m_pool.Run([this, connection] { RunSide(connection, true); }) != 0) {
    Log(Logger::kError, "Failed to create receive client thread.");
    AbandonLaunch(pending);
    return false;
  }
  ++connection->sidesStarted;
  if (m_pool.Run([this, connection] { RunSide(connection, false); }) != 0) {
    Log(Logger::kError, "Failed to create send client thread.");
    AbandonLaunch(pending);
    return false;
  }
  ++connection->sidesStarted;
  AddClient(pending);
  return true;
}

// Ends a launch that did not register: a side already started sees the
// ended state, returns from its handler operation and releases before the
// connection is freed, so nothing it uses goes away under it.
void ConnectionServer::AbandonLaunch(ConnectionList& pending) {
  Connection& connection = *pending.back();
  connection.session.SetState(SessionState::kEnded);
  {
    std::unique_lock<std::mutex> table(m_tableMutex);
    m_tableChanged.wait(table,
                        [&] { return connection.sidesReleased == connection.sidesStarted; });
  }
  connection.client->Close();
  if (connection.session.instanceId != 0) UpdateInstanceID(connection.session.instanceId);
  pending.clear();
}

// The release is the side's last use of the connection: once both sides
// have released, the connection may be freed while the pool thread returns.
void ConnectionServer::RunSide(Connection* connection, bool receiveSide) {
  CommClient* client = connection->client.get();
  try {
    if (receiveSide) {
      m_handler->ServeReceive(client, &connection->session);
    } else {
      m_handler->ServeSend(client, &connection->session);
    }
  } catch (...) {
    // A failing handler ends only its own side; the release below still
    // runs, so the connection is freed.
  }
  ReleaseClient(connection);
}

template <typename Operation>
bool ConnectionServer::Guarded(Operation operation) {
  std::lock_guard<std::mutex> hold(m_tableMutex);
  try {
    return operation();
  } catch (const std::exception& failure) {
    Log(Logger::kError, "exception ocurred\n");
    Log(Logger::kError, "%s", failure.what());
    return false;
  }
}

void ConnectionServer::AddClient(ConnectionList& pending) {
  Guarded([&] {
    Connection& connection = *pending.back();
    m_table.splice(m_table.end(), pending);
    m_clientCount = m_table.size();
    connection.session.SetState(SessionState::kRunning);
    return true;
  });
}

void ConnectionServer::ReleaseClient(Connection* released) {
  Guarded([&] {
    CommClient* client = released->client.get();
    ++released->sidesReleased;
    client->Shutdown();
    for (auto entry = m_table.begin(); entry != m_table.end(); ++entry) {
      Connection& connection = **entry;
      if (connection.client.get() != client) continue;
      if (!connection.session.ReleaseSide()) return true;
      UpdateInstanceID(connection.session.instanceId);
      client->Close();
      m_finished.splice(m_finished.end(), m_table, entry);
      m_clientCount = m_table.size();
      m_tableChanged.notify_all();
      m_listener->Nudge();
      return true;
    }
    // Not registered: a launch being abandoned waits for this release.
    m_tableChanged.notify_all();
    return true;
  });
}

std::vector<EvictionPolicy::Candidate> ConnectionServer::Candidates() const {
  std::vector<EvictionPolicy::Candidate> candidates;
  for (const auto& connection : m_table) {
    candidates.push_back({connection->client->PeerAddress(), connection->session.Idle()});
  }
  return candidates;
}

void ConnectionServer::AskToLeave(size_t index, const ClientSession::IdleRecord& seen) {
  Connection& leaving = **std::next(m_table.begin(), static_cast<std::ptrdiff_t>(index));
  // Quiet now: shut down at once. Answering (also a request begun since
  // the look): it leaves after its answer. A stream that moved bytes since
  // the look is not asked; the next step looks again.
  if (leaving.session.RequestLeave(seen)) leaving.client->Shutdown();
}

void ConnectionServer::AskOneToLeave() {
  Guarded([&] {
    const std::vector<EvictionPolicy::Candidate> candidates = Candidates();
    std::optional<size_t> chosen = EvictionPolicy::Choose(candidates, m_clock.Now());
    if (!chosen) return false;
    AskToLeave(*chosen, candidates[*chosen].idle);
    return true;
  });
}

bool ConnectionServer::MakeRoomFor(const std::string& peer) {
  using Verdict = EvictionPolicy::Admission::Verdict;
  bool refused = false;
  Guarded([&] {
    if (m_table.size() < kMaxClients) return true;
    const std::vector<EvictionPolicy::Candidate> candidates = Candidates();
    const EvictionPolicy::Admission admission =
        EvictionPolicy::Admit(candidates, peer, m_clock.Now());
    refused = admission.verdict == Verdict::kRefuse;
    if (admission.verdict == Verdict::kAsk) {
      AskToLeave(admission.index, candidates[admission.index].idle);
    }
    return true;
  });
  return !refused;
}

bool ConnectionServer::IsEmpty() {
  return Guarded([&] { return m_table.empty(); });
}

void ConnectionServer::ShutdownAll() {
  Guarded([&] {
    for (auto& connection : m_table) connection->client->Shutdown();
    return true;
  });
}

void ConnectionServer::ReapFinished() {
  ConnectionList done;
  {
    std::lock_guard<std::mutex> hold(m_tableMutex);
    done.splice(done.end(), m_finished);
  }
  // Both sides have released each of these; freeing them is all that is left.
  done.clear();
}

void ConnectionServer::WaitForAllClients() {
  {
    std::unique_lock<std::mutex> table(m_tableMutex);
    while (!m_table.empty()) {
      for (auto& connection : m_table) connection->client->Shutdown();
      m_clock.WaitFor(table, m_tableChanged, std::chrono::milliseconds(1000),
                      [this] { return m_table.empty(); });
    }
  }
  ReapFinished();
}

}  // namespace qv
