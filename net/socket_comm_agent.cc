#include "net/socket_comm_agent.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/dotted_ipv4.h"
#include "net/socket_client.h"
#include "platform/accept_error.h"

namespace qv {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

}  // namespace

SocketCommAgent::SocketCommAgent(int port, bool anyAddress, SocketApi& api)
    : SocketCommAgent(port, anyAddress ? kEveryInterface : kLoopback, api) {}

SocketCommAgent::SocketCommAgent(int port, uint32_t address, SocketApi& api)
    : m_api(api), m_port(port), m_address(address) {}

SocketCommAgent::~SocketCommAgent() {
  if (m_listening.load() == 1) Close();
}

std::string SocketCommAgent::ListenFailure() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_listenFailure;
}

int SocketCommAgent::Listen() {
  UniqueFd socket;
  UniqueFd wake;
  int error = m_api.OpenStream(true, &socket);
  if (error != 0) {
    return ListenFailed("bind error", PlatformError::FromErrno(error, "cannot create socket"));
  }
  // Lets a restarted server bind its port while connections of the previous
  // run linger in TIME_WAIT; Linux still refuses a port another socket
  // listens on.
  m_api.SetReuseAddress(socket.Get());
  error = m_api.Bind(socket.Get(), m_address, static_cast<uint16_t>(m_port));
  if (error != 0) return ListenFailed("bind error", PlatformError::FromErrno(error));
  error = m_api.Listen(socket.Get(), kBacklog);
  if (error != 0) return ListenFailed("listen error", PlatformError::FromErrno(error));
  error = m_api.OpenWakeEvent(&wake);
  if (error != 0) {
    return ListenFailed("listen error",
                        PlatformError::FromErrno(error, "cannot create wake event"));
  }
  // Without it, WaitForClient says it cannot wait and the caller polls.
  UniqueFd nudge;
  m_api.OpenWakeEvent(&nudge);
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_listening.load() == 1) return -1;
  m_socket = std::move(socket);
  m_wake = std::move(wake);
  m_nudge = std::move(nudge);
  m_api.OpenStream(false, &m_spare);
  m_listening = 1;
  return 0;
}

// "bind error" and "listen error" stay the start of the line; the port and
// the cause follow, so an administrator sees which port could not be served
// and why.
int SocketCommAgent::ListenFailed(const char* what, const PlatformError& cause) {
  const std::string port = std::to_string(static_cast<uint16_t>(m_port));
  std::string text = std::string(what) + " on ";
  if (m_address != kEveryInterface) text += DottedIpv4Text(m_address) + " ";
  text += "port " + port + ": " + cause.Text();
  Log(Logger::kError, "%s", text.c_str());
  std::lock_guard<std::mutex> hold(m_mutex);
  m_listenFailure = std::move(text);
  return -1;
}

int SocketCommAgent::IsListening() { return m_listening.load(); }

bool SocketCommAgent::HasWaitingClient() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_socket.Valid() && m_listening.load() == 1 &&
         m_api.WaitReadable(m_socket.Get(), 0) == SocketWait::kReady;
}

bool SocketCommAgent::WaitForClient(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_socket.Valid() || !m_nudge.Valid() || m_listening.load() == 0 || m_accepting) {
      return false;
    }
    m_accepting = true;
  }
  // While `m_accepting` is set, Close leaves the descriptors open.
  const SocketWait waited = m_api.WaitReadableOrWokenFor(
      m_socket.Get(), m_nudge.Get(), static_cast<int>(timeout.count()));
  m_api.ClearWakeEvent(m_nudge.Get());
  LeaveAccept();
  return waited != SocketWait::kError;
}

void SocketCommAgent::Nudge() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_nudge.Valid()) m_api.SignalWakeEvent(m_nudge.Get());
}

int SocketCommAgent::BoundPort() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_socket.Valid() ? m_api.LocalPort(m_socket.Get()) : -1;
}

int SocketCommAgent::Accept(std::unique_ptr<CommClient>& client) {
  client.reset();
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_socket.Valid() || m_listening.load() == 0 || m_accepting) return -1;
    m_accepting = true;
  }
  Step step = Step::kRetry;
  while (step == Step::kRetry) step = AcceptOnce(client);
  LeaveAccept();
  if (step == Step::kFatal) {
    Log(Logger::kError, "SocketCommAgent::Accept failed");
    Close();
  }
  return step == Step::kAccepted ? 0 : -1;
}

// While `m_accepting` is set, Close leaves the descriptors open, so they can
// be used here without the lock.
SocketCommAgent::Step SocketCommAgent::AcceptOnce(std::unique_ptr<CommClient>& client) {
  switch (m_api.WaitReadableOrWoken(m_socket.Get(), m_wake.Get())) {
    case SocketWait::kTimeout:
      return Step::kClosed;
    case SocketWait::kError:
      return Step::kFatal;
    case SocketWait::kReady:
      break;
  }
  if (m_listening.load() == 0) return Step::kClosed;
  UniqueFd accepted;
  std::string peer;
  Step step = AcceptWithSpare(&accepted, &peer);
  // A Close that came after the wait shut the socket down under the accept
  // call: that failure is the end of accepting, not an error to report.
  if (step == Step::kFatal && m_listening.load() == 0) return Step::kClosed;
  if (step != Step::kAccepted) return step;
  auto made = std::make_unique<SocketClient>(std::move(accepted), std::move(peer), m_api);
  made->SetLogger(CurrentLogger());
  client = std::move(made);
  return Step::kAccepted;
}

SocketCommAgent::Step SocketCommAgent::AcceptWithSpare(UniqueFd* accepted, std::string* peer) {
  int error = m_api.Accept(m_socket.Get(), accepted, peer);
  if (error == 0) return Step::kAccepted;
  switch (ClassifyAcceptError(error)) {
    case AcceptError::kTransient:
      return Step::kRetry;
    case AcceptError::kOutOfDescriptors:
      DropOneConnection();
      return Step::kRetry;
    case AcceptError::kShortOfMemory:
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return Step::kRetry;
    case AcceptError::kFatal:
      break;
  }
  return Step::kFatal;
}

// Out of descriptors: give the reserve descriptor back, take the waiting
// connection and drop it at once, so it does not keep the listener readable
// (and this thread spinning) while nothing can be served. Without a reserve
// the connection stays queued and the next try comes after a pause.
void SocketCommAgent::DropOneConnection() {
  if (!m_spare.Valid()) {
    m_api.OpenStream(false, &m_spare);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  m_spare.Reset();
  UniqueFd dropped;
  std::string peer;
  m_api.Accept(m_socket.Get(), &dropped, &peer);
  dropped.Reset();
  m_api.OpenStream(false, &m_spare);
  Log(Logger::kWarning, "SocketCommAgent::Accept: out of descriptors, connection dropped");
}

void SocketCommAgent::LeaveAccept() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_accepting = false;
  m_acceptLeft.notify_all();
}

int SocketCommAgent::Close() {
  {
    std::unique_lock<std::mutex> hold(m_mutex);
    if (m_listening.load() == 1) {
      m_listening = 0;
      m_api.SignalWakeEvent(m_wake.Get());
      if (m_nudge.Valid()) m_api.SignalWakeEvent(m_nudge.Get());
      m_api.Shutdown(m_socket.Get());
      m_acceptLeft.wait(hold, [this] { return !m_accepting; });
      m_socket.Reset();
      m_wake.Reset();
      m_nudge.Reset();
      m_spare.Reset();
    }
  }
  Log(Logger::kInformation, "SocketCommAgent closed.");
  return 0;
}

}  // namespace qv
