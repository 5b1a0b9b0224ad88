// Linux's accept errors: besides its own, accept(2) passes on the network
// errors already pending on the new connection.

#include <cerrno>

#include "platform/accept_error.h"

namespace qv {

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

}  // namespace qv
