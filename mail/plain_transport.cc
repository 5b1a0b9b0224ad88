/*
 * Carries the SMTP session's bytes over a non-blocking IPv4 socket. Connect checks the port,
 * resolves the name, opens the socket and waits for the connection before it builds the transport.
 * Connect, Receive and Send all block only in Wait, which is where the time limit and the cancel
 * flag take effect.
 */
#include "mail/plain_transport.h"

#include <cerrno>
#include <string>
#include <utility>

#include "common/dotted_ipv4.h"
#include "mail/settings_text.h"
#include "platform/platform_error.h"

namespace qv {

// Takes over the socket but keeps only a reference to the api and a pointer to the flag, so both
// must outlive the transport.
PlainTransport::PlainTransport(SocketApi& api, UniqueFd socket, uint32_t address,
                               const std::atomic<bool>* cancel)
    : m_api(api), m_socket(std::move(socket)), m_address(address), m_cancel(cancel) {}

// With a flag, a limit of 120,000 us becomes waits of 50,000, 50,000 and 20,000 us. A limit of 0
// polls once.
SocketWait PlainTransport::Wait(SocketApi& api, int socket, bool writable, int timeoutUs,
                                const std::atomic<bool>* cancel) {
  auto once = [&](int us) {
    return writable ? api.WaitWritable(socket, us) : api.WaitReadable(socket, us);
  };
  if (cancel == nullptr) return once(timeoutUs);
  // timeoutUs below 0: no limit.
  for (int leftUs = timeoutUs;;) {
    // Checked before each slice, so a flag that is already set wins even over a ready socket.
    if (cancel->load()) return SocketWait::kError;
    int sliceUs = leftUs < 0 || leftUs > kCancelSliceUs ? kCancelSliceUs : leftUs;
    SocketWait result = once(sliceUs);
    if (result != SocketWait::kTimeout) return result;
    // A negative limit is never counted down, so that wait ends only by readiness, error or
    // cancel.
    if (leftUs >= 0) {
      leftUs -= sliceUs;
      if (leftUs <= 0) return SocketWait::kTimeout;
    }
  }
}

std::unique_ptr<PlainTransport> PlainTransport::Connect(SocketApi& api, const std::string& host,
                                                        int port, int timeoutUs,
                                                        const std::atomic<bool>* cancel,
                                                        std::string* failure) {
  std::string ignored;
  // Lets every failure below write its cause without testing for null; on success the caller's
  // string is left untouched.
  std::string& cause = failure != nullptr ? *failure : ignored;
  uint32_t address = 0;
  if (port < 1 || port > 0xFFFF) {
    cause = "the port " + std::to_string(port) + " is not a TCP port";
    return nullptr;
  }
  if (!api.ResolveIPv4(host, &address)) {
    cause = "the name " + host + " has no IPv4 address";
    return nullptr;
  }
  const std::string peer = DottedIpv4Text(address) + ":" + std::to_string(port);
  // Non-blocking, so the connect is bounded by the wait below rather than by
  // the kernel's SYN retries (minutes).
  UniqueFd socket;
  if (int error = api.OpenStream(true, &socket); error != 0) {
    cause = "no socket for " + peer + ": " + ErrnoText(error < 0 ? -error : error);
    return nullptr;
  }
  // A result of 0 means connected at once, and the wait is skipped.
  int error = api.Connect(socket.Get(), kFamilyIPv4, address, static_cast<uint16_t>(port));
  if (error == EINPROGRESS) {
    SocketWait waited = Wait(api, socket.Get(), true, timeoutUs, cancel);
    if (waited == SocketWait::kTimeout) {
      cause = "the connection to " + peer + " was not answered within " + WaitText(timeoutUs);
      return nullptr;
    }
    // Reached on a socket error and on cancel alike, as Wait reports both as kError.
    if (waited != SocketWait::kReady) {
      cause = "the connection to " + peer + " was cut";
      return nullptr;
    }
    // A second connect reports how the first one ended.
    error = api.Connect(socket.Get(), kFamilyIPv4, address, static_cast<uint16_t>(port));
    // EISCONN means the first connect succeeded; another error is the reason it failed.
    if (error == EISCONN) error = 0;
  }
  if (error != 0) {
    cause = "the connection to " + peer + " failed: " + ErrnoText(error < 0 ? -error : error);
    return nullptr;
  }
  return std::make_unique<PlainTransport>(api, std::move(socket), address, cancel);
}

int PlainTransport::Receive(char* buffer, int size, int timeoutUs) {
  if (Wait(m_api, m_socket.Get(), false, timeoutUs, m_cancel) != SocketWait::kReady) return -1;
  long count = m_api.Receive(m_socket.Get(), buffer, size, false);
  // A count of 0 is the peer's close and is reported as -1, like an error or a timeout.
  return count > 0 ? static_cast<int>(count) : -1;
}

int PlainTransport::Send(const char* data, int length, int timeoutUs) {
  if (length < 1) return -1;
  int sent = 0;
  while (sent < length) {
    if (Wait(m_api, m_socket.Get(), true, timeoutUs, m_cancel) != SocketWait::kReady) return -1;
    long count = m_api.Send(m_socket.Get(), data + sent, length - sent);
    // Nothing was taken, so the loop goes back to waiting with the same offset.
    if (count == -EAGAIN || count == -EWOULDBLOCK || count == -EINTR) continue;
    if (count <= 0) return -1;
    // The socket may take only a part: after 600 of 1000 bytes, the next round sends 400 from data
    // + 600.
    sent += static_cast<int>(count);
  }
  return length;
}

}  // namespace qv
