// Winsock's accept errors, as the errno values the socket layer reports
// them with (platform/winsock.h): the connection that went away before it
// was taken, and the network's errors pending on it, are lived through.

#include <cerrno>

#include "platform/accept_error.h"

namespace qv {

AcceptError ClassifyAcceptError(int error) {
  switch (error) {
    case EAGAIN:
    case EWOULDBLOCK:
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptError::kTransient;
    case EMFILE:
      return AcceptError::kOutOfDescriptors;
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::kShortOfMemory;
    default:
      return AcceptError::kFatal;
  }
}

}  // namespace qv
