#include "net/socket_comm_agent.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "net/socket_client.h"

namespace qv {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

enum class AcceptError { kTransient, kOutOfDescriptors, kShortOfMemory, kFatal };

// Sorts accept failures: the ones a listener lives through, and the rest.
AcceptError ClassifyAcceptError(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    // Network errors already pending on the new connection.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptError::kTransient;
    case EMFILE:
    case ENFILE:
      return AcceptError::kOutOfDescriptors;
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::kShortOfMemory;
    default:
      return AcceptError::kFatal;
  }
}

}  // namespace

SocketCommAgent::SocketCommAgent(int port, bool anyAddress, SocketApi& api)
    : api_(api), port_(port), any_address_(anyAddress) {}

SocketCommAgent::~SocketCommAgent() {
  if (listening_.load() == 1) Close();
}

int SocketCommAgent::Listen() {
  UniqueFd socket;
  UniqueFd wake;
  int error = api_.OpenStream(true, &socket);
  if (error != 0) {
    return ListenFailed("bind error", PlatformError::FromErrno(error, "cannot create socket"));
  }
  // Lets a restarted server bind its port while connections of the previous
  // run linger in TIME_WAIT; Linux still refuses a port another socket
  // listens on.
  api_.SetReuseAddress(socket.Get());
  error = api_.Bind(socket.Get(), any_address_ ? 0 : kLoopback, static_cast<uint16_t>(port_));
  if (error != 0) return ListenFailed("bind error", PlatformError::FromErrno(error));
  error = api_.Listen(socket.Get(), kBacklog);
  if (error != 0) return ListenFailed("listen error", PlatformError::FromErrno(error));
  error = api_.OpenWakeEvent(&wake);
  if (error != 0) {
    return ListenFailed("listen error",
                        PlatformError::FromErrno(error, "cannot create wake event"));
  }
  std::lock_guard<std::mutex> hold(mutex_);
  if (listening_.load() == 1) return -1;
  socket_ = std::move(socket);
  wake_ = std::move(wake);
  api_.OpenStream(false, &spare_);
  listening_ = 1;
  return 0;
}

// "bind error" and "listen error" stay the start of the line; the port and
// the cause follow, so an administrator sees which port could not be served
// and why.
int SocketCommAgent::ListenFailed(const char* what, const PlatformError& cause) {
  const unsigned port = static_cast<uint16_t>(port_);
  Log(Logger::kError, "%s on port %u: %s", what, port, cause.Text().c_str());
  return -1;
}

int SocketCommAgent::IsListening() { return listening_.load(); }

int SocketCommAgent::BoundPort() {
  std::lock_guard<std::mutex> hold(mutex_);
  return socket_.Valid() ? api_.LocalPort(socket_.Get()) : -1;
}

int SocketCommAgent::Accept(std::unique_ptr<CommClient>& client) {
  client.reset();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!socket_.Valid() || listening_.load() == 0 || accepting_) return -1;
    accepting_ = true;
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

// While `accepting_` is set, Close leaves the descriptors open, so they can
// be used here without the lock.
SocketCommAgent::Step SocketCommAgent::AcceptOnce(std::unique_ptr<CommClient>& client) {
  switch (api_.WaitReadableOrWoken(socket_.Get(), wake_.Get())) {
    case SocketWait::kTimeout:
      return Step::kClosed;
    case SocketWait::kError:
      return Step::kFatal;
    case SocketWait::kReady:
      break;
  }
  if (listening_.load() == 0) return Step::kClosed;
  UniqueFd accepted;
  std::string peer;
  Step step = AcceptWithSpare(&accepted, &peer);
  // A Close that came after the wait shut the socket down under the accept
  // call: that failure is the end of accepting, not an error to report.
  if (step == Step::kFatal && listening_.load() == 0) return Step::kClosed;
  if (step != Step::kAccepted) return step;
  auto made = std::make_unique<SocketClient>(std::move(accepted), std::move(peer), api_);
  made->SetLogger(CurrentLogger());
  client = std::move(made);
  return Step::kAccepted;
}

SocketCommAgent::Step SocketCommAgent::AcceptWithSpare(UniqueFd* accepted, std::string* peer) {
  int error = api_.Accept(socket_.Get(), accepted, peer);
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
  if (!spare_.Valid()) {
    api_.OpenStream(false, &spare_);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  spare_.Reset();
  UniqueFd dropped;
  std::string peer;
  api_.Accept(socket_.Get(), &dropped, &peer);
  dropped.Reset();
  api_.OpenStream(false, &spare_);
  Log(Logger::kWarning, "SocketCommAgent::Accept: out of descriptors, connection dropped");
}

void SocketCommAgent::LeaveAccept() {
  std::lock_guard<std::mutex> hold(mutex_);
  accepting_ = false;
  accept_left_.notify_all();
}

int SocketCommAgent::Close() {
  {
    std::unique_lock<std::mutex> hold(mutex_);
    if (listening_.load() == 1) {
      listening_ = 0;
      api_.SignalWakeEvent(wake_.Get());
      api_.Shutdown(socket_.Get());
      accept_left_.wait(hold, [this] { return !accepting_; });
      socket_.Reset();
      wake_.Reset();
      spare_.Reset();
    }
  }
  Log(Logger::kInformation, "SocketCommAgent closed.");
  return 0;
}

}  // namespace qv
