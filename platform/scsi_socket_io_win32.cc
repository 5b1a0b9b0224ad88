// The emulator's transport on Windows: TCP over Winsock (Windows programs
// reach the emulator with QVRLBN_SCSI_EMULATOR=tcp:HOST:PORT; there are no
// Unix stream sockets to use). Every socket here is non-blocking for its
// whole life: the calls below wait with WSAPoll where the Linux side would
// block, so callers see the same behaviour. Sockets are not inherited by
// child processes.

#include "platform/scsi_socket_io.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/platform_error.h"
#include "platform/scsi_socket_calls.h"
#include "platform/winsock.h"

namespace qv::scsi_socket {

namespace {

const char kNoUnixSockets[] = "no Unix sockets on Windows (use tcp:HOST:PORT)";

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(fd); }

// A descriptor holds the socket's handle (small enough for an int).
int AsFd(SOCKET socket) { return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket); }

bool SetNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

void SendWithoutDelay(SOCKET socket) {
  const BOOL on = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

UniqueFd NewSocket(int family) {
  EnsureWinsock();
  const SOCKET made = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_NO_HANDLE_INHERIT);
  UniqueFd fd(AsFd(made));
  if (fd.Valid() && !SetNonBlocking(made)) fd.Reset();
  return fd;
}

struct AddressListFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

AddressList Resolve(const Endpoint& end, bool passive, std::string* error) {
  EnsureWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(end.port);
  const int rc = ::getaddrinfo(end.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + end.Text() + ": " + ErrnoText(ErrnoFromWinsock(rc));
    return AddressList();
  }
  return AddressList(found);
}

// The connect, waited for up to the connect time-out; 0 or the errno value
// of the failure. select, not WSAPoll: WSAPoll does not report every
// failed connect.
int ConnectWithin(SOCKET socket, const sockaddr* address, int size) {
  if (::connect(socket, address, size) == 0) return 0;
  const int started = ::WSAGetLastError();
  if (started != WSAEWOULDBLOCK && started != WSAEINPROGRESS) return ErrnoFromWinsock(started);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  timeval limit{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  const int ready = ::select(0, nullptr, &writable, &failed, &limit);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return LastWinsockErrno();
  int failure = 0;
  int length = sizeof(failure);
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) !=
      0) {
    return LastWinsockErrno();
  }
  return ErrnoFromWinsock(failure);
}

ULONG Piece(size_t size) { return static_cast<ULONG>(std::min<size_t>(size, INT_MAX)); }

// The pieces as Winsock's buffers.
struct Buffers {
  WSABUF buffers[2];
  DWORD count;
  Buffers(const calls::Piece* pieces, size_t given)
      : count(static_cast<DWORD>(std::min<size_t>(given, 2))) {
    for (DWORD i = 0; i < count; ++i) {
      buffers[i] = WSABUF{Piece(pieces[i].size), static_cast<char*>(pieces[i].data)};
    }
  }
};

// A WSASend's or WSARecv's outcome (`moved` read after the call returned).
long TransferResult(int rc, DWORD moved) {
  if (rc == 0) return static_cast<long>(moved);
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

}  // namespace

namespace calls {

bool WaitFor(int fd, bool write, int timeoutMs) {
  WSAPOLLFD entry{AsSocket(fd), static_cast<short>(write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&entry, 1, timeoutMs) > 0;
}

long SendPieces(int fd, const Piece* pieces, size_t count) {
  Buffers buffers(pieces, count);
  DWORD sent = 0;
  const int rc =
      ::WSASend(AsSocket(fd), buffers.buffers, buffers.count, &sent, 0, nullptr, nullptr);
  return TransferResult(rc, sent);
}

long ReceivePieces(int fd, const Piece* pieces, size_t count) {
  Buffers buffers(pieces, count);
  DWORD got = 0;
  DWORD flags = 0;
  const int rc =
      ::WSARecv(AsSocket(fd), buffers.buffers, buffers.count, &got, &flags, nullptr, nullptr);
  return TransferResult(rc, got);
}

UniqueFd ConnectTcp(const Endpoint& end, std::string* error) {
  AddressList addresses = Resolve(end, false, error);
  int failure = 0;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd = NewSocket(a->ai_family);
    if (!fd.Valid()) {
      failure = LastWinsockErrno();
      continue;
    }
    failure =
        ConnectWithin(AsSocket(fd.Get()), a->ai_addr, static_cast<int>(a->ai_addrlen));
    if (failure != 0) continue;
    SendWithoutDelay(AsSocket(fd.Get()));
    return fd;
  }
  if (addresses) *error = "cannot connect to " + end.Text() + ": " + ErrnoText(failure);
  return UniqueFd();
}

UniqueFd ListenTcp(const Endpoint& end, std::string* error) {
  AddressList addresses = Resolve(end, true, error);
  if (!addresses) return UniqueFd();
  const addrinfo* a = addresses.get();
  UniqueFd fd = NewSocket(a->ai_family);
  // Exclusive: on Windows SO_REUSEADDR would let a second listener take the
  // port over; a port in use must be an error, as on Linux.
  const BOOL on = TRUE;
  const SOCKET socket = AsSocket(fd.Get());
  if (!fd.Valid() ||
      ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof(on)) != 0 ||
      ::bind(socket, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 ||
      ::listen(socket, 16) != 0) {
    *error = "cannot listen at " + end.Text() + ": " + ErrnoText(LastWinsockErrno());
    return UniqueFd();
  }
  return fd;
}

UniqueFd ConnectUnix(const std::string& path, std::string* error) {
  *error = "cannot connect to " + path + ": " + kNoUnixSockets;
  return UniqueFd();
}

}  // namespace calls

bool HasUnixSockets() { return false; }

size_t MaxPathLength() { return 0; }

UniqueFd Connect(const std::string&) { return UniqueFd(); }

UniqueFd Listen(const std::string& path, std::string* error) {
  *error = "cannot listen at " + path + ": " + kNoUnixSockets;
  return UniqueFd();
}

uint16_t BoundTcpPort(int listener) {
  sockaddr_storage address{};
  int size = sizeof(address);
  if (::getsockname(AsSocket(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return 0;
}

UniqueFd Accept(int listener) {
  // The accepted socket takes the listener's non-blocking mode.
  const SOCKET accepted = ::accept(AsSocket(listener), nullptr, nullptr);
  UniqueFd fd(AsFd(accepted));
  if (!fd.Valid()) return fd;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  if (!SetNonBlocking(accepted)) {
    fd.Reset();
    return fd;
  }
  SendWithoutDelay(accepted);
  return fd;
}

void RemovePath(const std::string&) {}

long ReceiveSome(int fd, void* data, size_t size) {
  const int got = ::recv(AsSocket(fd), static_cast<char*>(data), static_cast<int>(Piece(size)), 0);
  if (got >= 0) return got;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

long SendSome(int fd, const void* data, size_t size) {
  const int sent =
      ::send(AsSocket(fd), static_cast<const char*>(data), static_cast<int>(Piece(size)), 0);
  if (sent >= 0) return sent;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kFailed;
}

int Poll(std::vector<PollItem>& items, int timeoutMs) {
  std::vector<WSAPOLLFD> entries;
  entries.reserve(items.size());
  for (const PollItem& item : items) {
    const short events =
        static_cast<short>((item.wantRead ? POLLRDNORM : 0) | (item.wantWrite ? POLLWRNORM : 0));
    entries.push_back(WSAPOLLFD{AsSocket(item.fd), events, 0});
  }
  const int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMs);
  if (ready < 0) return -1;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].readable = (entries[i].revents & POLLRDNORM) != 0;
    items[i].writable = (entries[i].revents & POLLWRNORM) != 0;
    items[i].broken = (entries[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return ready;
}

}  // namespace qv::scsi_socket
