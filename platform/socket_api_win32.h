#pragma once

#include "platform/socket_api.h"

namespace qv {

// SocketApi on Winsock 2.2 (started on first use, see platform/winsock.h).
// Errors are reported as the errno values of the same meaning. Sockets are
// not inherited by child processes; listeners are exclusive (a second one
// on the port fails with EADDRINUSE, as on Linux). There is no non-blocking
// receive or send on a blocking socket: ReceiveNow and SendNow keep the
// base's -EAGAIN, so callers use the waiting calls. The wake event is a UDP
// socket on loopback that sends itself a byte.
//
// Threading: stateless; any thread.
class SocketApiWin32 : public SocketApi {
 public:
  int OpenStream(bool nonBlocking, UniqueFd* socket) override;
  int SetReuseAddress(int socket) override;
  int Bind(int socket, uint32_t address, uint16_t port) override;
  int Listen(int socket, int backlog) override;
  int Accept(int socket, UniqueFd* accepted, std::string* peer) override;
  int Connect(int socket, int family, uint32_t address, uint16_t port) override;
  int LocalPort(int socket) override;
  SocketWait WaitReadable(int socket, int timeout_us) override;
  SocketWait WaitWritable(int socket, int timeout_us) override;
  SocketWait WaitReadableOrWoken(int socket, int wake) override;
  SocketWait WaitReadableOrWokenFor(int socket, int wake, int timeout_ms) override;
  SocketWait WaitAnyReadableOrWokenFor(const std::vector<int>& sockets, int wake, int timeout_ms,
                                       std::vector<bool>* readable) override;
  long Receive(int socket, char* buffer, int size, bool peek) override;
  long Send(int socket, const char* data, int length) override;
  int Shutdown(int socket) override;
  int OpenWakeEvent(UniqueFd* event) override;
  int SignalWakeEvent(int event) override;
  void ClearWakeEvent(int event) override;
  bool ResolveIPv4(const std::string& host, uint32_t* address) override;
};

}  // namespace qv
