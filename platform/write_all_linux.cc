/*
 * Writes until nothing is left: if 4 of 10 bytes are taken, the next write starts at the fifth
 * with 6.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace qv {

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace qv
