// Writing a C runtime descriptor whole on Windows.

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/write_all.h"

namespace qv {

// _write returns an int, so one call is given at most INT_MAX bytes: 3 GiB takes at least two,
// 2147483647 bytes and then the remaining 1073741825.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto step = static_cast<unsigned>(std::min<size_t>(bytes.size(), INT_MAX));
    const int written = ::_write(fd, bytes.data(), step);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace qv
