#pragma once

namespace qv {

// A Winsock error (WSAGetLastError) as the errno value of the same meaning
// (WSAECONNREFUSED -> ECONNREFUSED, WSAEWOULDBLOCK -> EWOULDBLOCK, ...), so
// that the socket layer above speaks errno values on every platform; an
// error without one keeps its own number. Windows only.
int ErrnoFromWinsock(int error);

// The last Winsock error of this thread, as ErrnoFromWinsock gives it.
int LastWinsockErrno();

// Starts Winsock 2.2 for this process once, at the first call, and keeps it
// until the process ends: the socket calls ask for it before their first
// socket, so that a caller that has not started networking itself (a test,
// a tool) still works. 0, or the Winsock error.
int EnsureWinsock();

}  // namespace qv
