#include "net/socket_client.h"

#include <cerrno>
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
    : m_api(api),
      m_socket(std::move(acceptedSocket)),
      m_handle(m_socket.Get()),
      m_connected(m_socket.Valid() ? 1 : 0),
      m_peerName(std::move(peerName)) {}

SocketClient::SocketClient(const std::string& host, int port, int family, SocketApi& api)
    : m_api(api) {
  uint32_t address = 0;
  if (!m_api.ResolveIPv4(host, &address)) return;
  if (m_api.OpenStream(false, &m_socket) != 0) return;
  m_handle = m_socket.Get();
  m_connected = 1;
  if (m_api.Connect(m_socket.Get(), family, address, static_cast<uint16_t>(port)) != 0) {
    Close();
    return;
  }
  m_peerName = host;
}

SocketClient::~SocketClient() {
  if (m_connected.load() == 1) Close();
}

int SocketClient::Peek(char* buffer, int size, int timeout_us) {
  return ReceiveWith(buffer, size, timeout_us, true);
}

int SocketClient::Receive(char* buffer, int size, int timeout_us) {
  return ReceiveWith(buffer, size, timeout_us, false);
}

int SocketClient::ReceiveWith(char* buffer, int size, int timeout_us, bool peek) {
  if (m_connected.load() == 0) return 0;
  // Bytes already queued are taken without a wait (and its system call); a
  // timeout that is not one still fails in the wait.
  if (!peek && timeout_us >= -1) {
    long now = m_api.ReceiveNow(m_socket.Get(), buffer, size);
    if (now > 0) return static_cast<int>(now);
    if (now != -EAGAIN) return kCommError;
  }
  if (int failure = WaitFailureCode(m_api.WaitReadable(m_socket.Get(), timeout_us))) return failure;
  long count = m_api.Receive(m_socket.Get(), buffer, size, peek);
  return count > 0 ? static_cast<int>(count) : kCommError;
}

int SocketClient::Send(const char* data, int length, int timeout_us) {
  return SendWith(data, length, timeout_us, false);
}

int SocketClient::SendMore(const char* data, int length, int timeout_us) {
  return SendWith(data, length, timeout_us, true);
}

void SocketClient::Flush() {
  if (m_connected.load() == 1) m_api.PushPending(m_socket.Get());
}

// A rest that has to wait goes out with a plain send, which also sends what
// an earlier SendMore held back.
int SocketClient::SendWith(const char* data, int length, int timeout_us, bool more) {
  if (m_connected.load() == 0) return 0;
  // Most sends fit the socket's buffer at once; only the rest waits.
  long now = -EAGAIN;
  if (length > 0 && timeout_us >= -1) {
    now = more ? m_api.SendNowMore(m_socket.Get(), data, length)
               : m_api.SendNow(m_socket.Get(), data, length);
  }
  if (now == length) return length;
  if (now < 0 && now != -EAGAIN) return -1;
  long done = now > 0 ? now : 0;
  if (int failure = WaitFailureCode(m_api.WaitWritable(m_socket.Get(), timeout_us))) return failure;
  long count = m_api.Send(m_socket.Get(), data + done, length - static_cast<int>(done));
  return count > 0 && done + count == length ? length : -1;
}

int SocketClient::IsConnected() { return m_connected.load(); }

int SocketClient::GetTimings(double* record) {
  record[0] = 2000.0;
  record[1] = 1000.0;
  return 0;
}

int SocketClient::Shutdown() {
  // Under the close lock so that a descriptor closed meanwhile (and perhaps
  // reused by someone else) is never shut down; shutdown does not block.
  CriticalLock::Holder hold(m_closeLock);
  if (m_connected.load() == 1) m_api.Shutdown(m_socket.Get());
  return 0;
}

int SocketClient::Close() {
  CriticalLock::Holder hold(m_closeLock);
  ++m_closeCount;
  if (m_connected.load() == 1) {
    m_connected = 0;
    m_socket.Reset();
    return 0;
  }
  return m_closeCount;
}

int SocketClient::ReportBroken(int code) {
  Close();
  Log(Logger::kError, "%s Broken with error code %x", Describe().c_str(),
      static_cast<unsigned>(code));
  return code;
}

std::string SocketClient::Describe() {
  int size = std::snprintf(nullptr, 0, "Socket Client(%s : %x)", m_peerName.c_str(),
                           static_cast<unsigned>(m_handle));
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "Socket Client(%s : %x)", m_peerName.c_str(),
                static_cast<unsigned>(m_handle));
  text.resize(static_cast<size_t>(size));
  return text;
}

}  // namespace qv
