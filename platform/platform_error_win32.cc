// Texts for errno values on Windows. The socket layer reports Winsock's
// errors as the errno values of the same meaning (EWOULDBLOCK, ECONNREFUSED,
// ...), which the C runtime has no texts for: they get the texts a Linux
// administrator knows, so that a log line reads the same on both.

#include <cerrno>
#include <cstring>

#include "platform/platform_error.h"

namespace qv {

namespace {

struct ErrnoEntry {
  int error;
  const char* text;
};

constexpr ErrnoEntry kSocketTexts[] = {
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EALREADY, "Operation already in progress"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EHOSTUNREACH, "No route to host"},
    {EINPROGRESS, "Operation now in progress"},
    {EISCONN, "Transport endpoint is already connected"},
    {EMSGSIZE, "Message too long"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOBUFS, "No buffer space available"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EOPNOTSUPP, "Operation not supported"},
    {ETIMEDOUT, "Connection timed out"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
};

}  // namespace

std::string ErrnoText(int error) {
  for (const ErrnoEntry& entry : kSocketTexts) {
    if (entry.error == error) return entry.text;
  }
  char text[128] = "";
  if (::strerror_s(text, sizeof text, error) != 0 || text[0] == '\0' ||
      std::strncmp(text, "Unknown error", 13) == 0) {
    return "error " + std::to_string(error);
  }
  return text;
}

}  // namespace qv
