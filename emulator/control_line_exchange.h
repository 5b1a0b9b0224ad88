#pragma once

#include <optional>
#include <string>

namespace qv {

// Sends `command` and a line end on the connected control socket `fd`, then
// reads the reply line (without its line end). Nothing when the command
// could not be sent; a reply cut short by the timeout or by the emulator
// closing the socket is returned as far as it came.
std::optional<std::string> ExchangeControlLine(int fd, const std::string& command,
                                               int timeoutMs);

}  // namespace qv
