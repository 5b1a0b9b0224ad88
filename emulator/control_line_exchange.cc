/*
 * Performs one command-and-reply exchange on a connected socket, reading the reply byte by byte so
 * that nothing after its line end is consumed.
 */
#include "emulator/control_line_exchange.h"

#include "platform/scsi_socket_io.h"

namespace qv {

std::optional<std::string> ExchangeControlLine(int fd, const std::string& command,
                                               int timeoutMs) {
  const std::string line = command + "\n";
  if (!scsi_socket::SendAll(fd, line.data(), line.size(), timeoutMs)) return std::nullopt;
  std::string reply;
  char c = 0;
  while (scsi_socket::ReceiveAll(fd, &c, 1, timeoutMs) && c != '\n') reply.push_back(c);
  return reply;
}

}  // namespace qv
