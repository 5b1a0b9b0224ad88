#pragma once

#include <string_view>

namespace qv {

// Writes every byte of `bytes` to `fd`, going on after short writes and
// EINTR. 0 when all were written, else the errno of the failed write.
// Threading: as safe as write() on the descriptor.
int WriteAll(int fd, std::string_view bytes);

}  // namespace qv
