// On Windows the descriptors held are Winsock sockets.

#include <winsock2.h>

#include "platform/unique_fd.h"

namespace qv {

void UniqueFd::Reset(int fd) noexcept {
  if (m_fd >= 0) ::closesocket(static_cast<SOCKET>(m_fd));
  m_fd = fd;
}

}  // namespace qv
