#include "net/connection_server.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "net/spawn_thread.h"

namespace qv {

struct ConnectionServer::Connection {
  std::unique_ptr<CommClient> client;
  ClientSession session;
  std::thread receiveThread;
  std::thread sendThread;

  void Join() {
    if (receiveThread.joinable()) receiveThread.join();
    if (sendThread.joinable()) sendThread.join();
  }
};

ConnectionServer::ConnectionServer(std::unique_ptr<CommAgent> listener,
                                   std::unique_ptr<ProtocolHandler> handler,
                                   uint8_t controllerIndex, int bufferId,
                                   InstanceIdAllocator& instanceIds,
                                   Clock& clock)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      controller_index_(controllerIndex),
      buffer_id_(bufferId),
      m_instanceIds(instanceIds),
      m_clock(clock) {}

ConnectionServer::~ConnectionServer() {
  Stop();
  WaitForAllClients();
}

void ConnectionServer::SetLogger(Logger* sink) {
  Loggable::SetLogger(sink);
  listener_->SetLogger(sink);
  handler_->SetLogger(sink);
}

int ConnectionServer::Start() {
  if (accept_thread_.joinable()) return -1;
  if (listener_->Listen() != 0) {
    Log(Logger::kError, "Failed to start listening");
    return -1;
  }
  accept_running_ = true;
  if (SpawnThread(accept_thread_, [this] { AcceptLoop(); }) != 0) {
    accept_running_ = false;
    Log(Logger::kError, "Failed to create accept thread.");
    return -1;
  }
  return 0;
}

void ConnectionServer::Stop() {
  std::lock_guard<std::mutex> hold(stop_mutex_);
  if (!accept_thread_.joinable()) return;
  Log(Logger::kInformation, "Server is shutting down...");
  listener_->Close();
  {
    // Wakes an accept thread that waits for a free slot; it sees the closed
    // listener and returns.
    std::lock_guard<std::mutex> table(table_mutex_);
    table_changed_.notify_all();
  }
  accept_thread_.join();
  accept_running_ = false;

  for (int rounds = static_cast<int>(kMaxClients * ClientCount() + 1);
       rounds != 0 && !IsEmpty(); --rounds) {
    ShutdownAll();
    {
      std::unique_lock<std::mutex> table(table_mutex_);
      m_clock.WaitFor(table, table_changed_, std::chrono::milliseconds(1000),
                      [this] { return table_.empty(); });
    }
    std::printf("wait %d\n", rounds);
    std::fflush(stdout);
  }
  ReapFinished();
}

void ConnectionServer::AcceptLoop() {
  for (;;) {
    ReapFinished();
    while (ClientCount() >= kMaxClients && listener_->IsListening() != 0) {
      // Pauses in 100 ms steps, but a connection that ends (or Stop) wakes
      // it at once, so a full server takes the next browser without waiting
      // out a step.
      {
        std::unique_lock<std::mutex> table(table_mutex_);
        m_clock.WaitFor(table, table_changed_, std::chrono::milliseconds(100), [this] {
          return table_.size() < kMaxClients || listener_->IsListening() == 0;
        });
      }
      ReapFinished();
    }
    std::unique_ptr<CommClient> client;
    if (listener_->Accept(client) == -1) break;
    if (client) LaunchClient(std::move(client));
  }
  accept_running_ = false;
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
  session.controllerIndex = controller_index_;
  session.bufferId = buffer_id_;
  session.SetState(SessionState::kLaunching);
  if (SpawnThread(connection->receiveThread, [this, connection] { RunSide(connection, true); }) != 0) {
    Log(Logger::kError, "Failed to create receive client thread.");
    AbandonLaunch(pending);
    return false;
  }
  if (SpawnThread(connection->sendThread, [this, connection] { RunSide(connection, false); }) != 0) {
    Log(Logger::kError, "Failed to create send client thread.");
    AbandonLaunch(pending);
    return false;
  }
  AddClient(pending);
  return true;
}

// Ends a launch that did not register: a thread already started sees the
// ended state, returns from its handler operation and is joined before the
// connection is freed, so nothing it uses goes away under it.
void ConnectionServer::AbandonLaunch(ConnectionList& pending) {
  Connection& connection = *pending.back();
  connection.session.SetState(SessionState::kEnded);
  connection.Join();
  connection.client->Close();
  if (connection.session.instanceId != 0) UpdateInstanceID(connection.session.instanceId);
  pending.clear();
}

void ConnectionServer::RunSide(Connection* connection, bool receiveSide) {
  CommClient* client = connection->client.get();
  try {
    if (receiveSide) {
      handler_->ServeReceive(client, &connection->session);
    } else {
      handler_->ServeSend(client, &connection->session);
    }
  } catch (...) {
    // A failing handler ends only its own side; the release below still
    // runs, so the connection is freed.
  }
  ReleaseClient(client);
}

template <typename Operation>
bool ConnectionServer::Guarded(Operation operation) {
  std::lock_guard<std::mutex> hold(table_mutex_);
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
    table_.splice(table_.end(), pending);
    client_count_ = table_.size();
    connection.session.SetState(SessionState::kRunning);
    return true;
  });
}

void ConnectionServer::ReleaseClient(CommClient* client) {
  Guarded([&] {
    client->Shutdown();
    for (auto entry = table_.begin(); entry != table_.end(); ++entry) {
      Connection& connection = **entry;
      if (connection.client.get() != client) continue;
      if (!connection.session.ReleaseSide()) return true;
      UpdateInstanceID(connection.session.instanceId);
      client->Close();
      finished_.splice(finished_.end(), table_, entry);
      client_count_ = table_.size();
      table_changed_.notify_all();
      return true;
    }
    return true;
  });
}

bool ConnectionServer::IsEmpty() {
  return Guarded([&] { return table_.empty(); });
}

void ConnectionServer::ShutdownAll() {
  Guarded([&] {
    for (auto& connection : table_) connection->client->Shutdown();
    return true;
  });
}

void ConnectionServer::ReapFinished() {
  ConnectionList done;
  {
    std::lock_guard<std::mutex> hold(table_mutex_);
    done.splice(done.end(), finished_);
  }
  for (auto& connection : done) connection->Join();
}

void ConnectionServer::WaitForAllClients() {
  {
    std::unique_lock<std::mutex> table(table_mutex_);
    while (!table_.empty()) {
      for (auto& connection : table_) connection->client->Shutdown();
      m_clock.WaitFor(table, table_changed_, std::chrono::milliseconds(1000),
                      [this] { return table_.empty(); });
    }
  }
  ReapFinished();
}

}  // namespace qv
