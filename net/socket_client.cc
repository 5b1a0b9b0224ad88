#include "net/socket_client.h"

#include <cstdio>
#include <utility>

namespace qv {
namespace {

// The result code a wait that did not end ready gives the caller; 0 when the
// socket is ready.
int WaitFailureCode(SocketWait wait) {
  switch (wait) {
    case SocketWait::kTimeout:
      return kCommTimeout;
    case SocketWait::kError:
      return kCommError;
    case SocketWait::kReady:
      break;
  }
  return 0;
}

}  // namespace

SocketClient::SocketClient(UniqueFd acceptedSocket, std::string peerName, SocketApi& api)
    : api_(api),
      socket_(std::move(acceptedSocket)),
      handle_(socket_.Get()),
      connected_(socket_.Valid() ? 1 : 0),
      peer_name_(std::move(peerName)) {}

SocketClient::SocketClient(const std::string& host, int port, int family, SocketApi& api)
    : api_(api) {
  uint32_t address = 0;
  if (!api_.ResolveIPv4(host, &address)) return;
  if (api_.OpenStream(false, &socket_) != 0) return;
  handle_ = socket_.Get();
  connected_ = 1;
  if (api_.Connect(socket_.Get(), family, address, static_cast<uint16_t>(port)) != 0) {
    Close();
    return;
  }
  peer_name_ = host;
}

SocketClient::~SocketClient() {
  if (connected_.load() == 1) Close();
}

int SocketClient::Peek(char* buffer, int size, int timeout_us) {
  return ReceiveWith(buffer, size, timeout_us, true);
}

int SocketClient::Receive(char* buffer, int size, int timeout_us) {
  return ReceiveWith(buffer, size, timeout_us, false);
}

int SocketClient::ReceiveWith(char* buffer, int size, int timeout_us, bool peek) {
  if (connected_.load() == 0) return 0;
  if (int failure = WaitFailureCode(api_.WaitReadable(socket_.Get(), timeout_us))) return failure;
  long count = api_.Receive(socket_.Get(), buffer, size, peek);
  return count > 0 ? static_cast<int>(count) : kCommError;
}

int SocketClient::Send(const char* data, int length, int timeout_us) {
  if (connected_.load() == 0) return 0;
  if (int failure = WaitFailureCode(api_.WaitWritable(socket_.Get(), timeout_us))) return failure;
  long count = api_.Send(socket_.Get(), data, length);
  return count > 0 && count == length ? length : -1;
}

int SocketClient::IsConnected() { return connected_.load(); }

int SocketClient::GetTimings(double* record) {
  record[0] = 2000.0;
  record[1] = 1000.0;
  return 0;
}

int SocketClient::Shutdown() {
  // Under the close lock so that a descriptor closed meanwhile (and perhaps
  // reused by someone else) is never shut down; shutdown does not block.
  CriticalLock::Holder hold(close_lock_);
  if (connected_.load() == 1) api_.Shutdown(socket_.Get());
  return 0;
}

int SocketClient::Close() {
  CriticalLock::Holder hold(close_lock_);
  ++close_count_;
  if (connected_.load() == 1) {
    connected_ = 0;
    socket_.Reset();
    return 0;
  }
  return close_count_;
}

int SocketClient::ReportBroken(int code) {
  Close();
  Log(Logger::kError, "%s Broken with error code %x", Describe().c_str(),
      static_cast<unsigned>(code));
  return code;
}

std::string SocketClient::Describe() {
  int size = std::snprintf(nullptr, 0, "Socket Client(%s : %x)", peer_name_.c_str(),
                           static_cast<unsigned>(handle_));
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "Socket Client(%s : %x)", peer_name_.c_str(),
                static_cast<unsigned>(handle_));
  text.resize(static_cast<size_t>(size));
  return text;
}

}  // namespace qv
