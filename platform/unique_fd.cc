/*
 * Closes the descriptor held, if any, before taking the new one.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

namespace qv {

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace qv
