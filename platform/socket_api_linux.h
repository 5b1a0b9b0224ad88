/*
 * Declares the Linux overrides of SocketApi, so that callers work through the base class. New
 * sockets and the wake event are handed out in a UniqueFd but passed back as plain ints, so the
 * owner must keep the UniqueFd alive while any call or wait still uses the number. The class has
 * no fields of its own.
 */
#pragma once

#include "platform/socket_api.h"

namespace qv {

// SocketApi on Linux system calls (poll-based waits, so descriptors above
// 1023 work; MSG_NOSIGNAL sends; close-on-exec descriptors).
//
// Threading: stateless; any thread.
class SocketApiLinux : public SocketApi {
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
  // The limit is in milliseconds here but in microseconds for WaitReadable and WaitWritable: 5000
  // is five seconds here and five milliseconds there.
  SocketWait WaitReadableOrWokenFor(int socket, int wake, int timeout_ms) override;
  SocketWait WaitAnyReadableOrWokenFor(const std::vector<int>& sockets, int wake, int timeout_ms,
                                       std::vector<bool>* readable) override;
  long Receive(int socket, char* buffer, int size, bool peek) override;
  long Send(int socket, const char* data, int length) override;
  // The Win32 class leaves this and SendNow at the base's -EAGAIN, so portable callers need the
  // waiting calls to fall back on.
  long ReceiveNow(int socket, char* buffer, int size) override;
  long SendNow(int socket, const char* data, int length) override;
  long SendNowMore(int socket, const char* data, int length) override;
  int PushPending(int socket) override;
  int Shutdown(int socket) override;
  int OpenWakeEvent(UniqueFd* event) override;
  int SignalWakeEvent(int event) override;
  void ClearWakeEvent(int event) override;
  bool ResolveIPv4(const std::string& host, uint32_t* address) override;
};

}  // namespace qv
