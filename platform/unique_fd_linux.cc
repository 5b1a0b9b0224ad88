/*
 * Closes the descriptor held, if any, before taking the new one.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace qv {

void UniqueFd::Reset(int fd) noexcept {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

}  // namespace qv
