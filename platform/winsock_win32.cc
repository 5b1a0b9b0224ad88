/*
 * Translates Winsock error numbers through a fixed table and starts Winsock on first use.
 */
#include "platform/winsock.h"

#include <winsock2.h>

#include <cerrno>

namespace qv {

namespace {

struct ErrorPair {
  int winsock;
  int errnoValue;
};

// Searched from the top; a number without a row passes through unchanged, 0 included.
constexpr ErrorPair kPairs[] = {
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAEACCES, EACCES},
    {WSAEFAULT, EFAULT},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAEWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEALREADY, EALREADY},
    {WSAENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAENETRESET, ENETRESET},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOBUFS, ENOBUFS},
    {WSAEISCONN, EISCONN},
    {WSAENOTCONN, ENOTCONN},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    // The peer's end is gone: a send there is a broken pipe, as on Linux.
    {WSAESHUTDOWN, EPIPE},
};

}  // namespace

int ErrnoFromWinsock(int error) {
  for (const ErrorPair& pair : kPairs) {
    if (pair.winsock == error) return pair.errnoValue;
  }
  return error;
}

// Call it right after the failed socket call, before another call can replace the thread's last
// error.
int LastWinsockErrno() { return ErrnoFromWinsock(::WSAGetLastError()); }

int EnsureWinsock() {
  // The static's initializer runs once even when threads arrive together; the others wait for it.
  // Its result is kept, so a failed start is reported again on later calls, not retried.
  static const int started = [] {
    WSADATA data{};
    // WSAStartup returns its error directly, and it is passed on as a Winsock number, not an errno
    // value.
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started;
}

}  // namespace qv
