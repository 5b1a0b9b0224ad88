#include "platform/network_startup.h"

#include <csignal>
#include <cerrno>

namespace qv {

int StartNetworking() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return errno;
  return 0;
}

int StopNetworking() { return 0; }

}  // namespace qv
