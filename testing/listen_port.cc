#include "testing/listen_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace qv::testing_support {
namespace {

constexpr int kFirst = 10000;
constexpr int kLast = 32767;

// Whether `port` can be bound on every interface (which clashes with any
// address) right now.
bool Bindable(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool bound = ::bind(probe, reinterpret_cast<const sockaddr*>(&address),
                            sizeof address) == 0;
  ::close(probe);
  return bound;
}

}  // namespace

int FreeListenPort() {
  static thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> draw(kFirst, kLast);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = draw(random);
    if (Bindable(port)) return port;
  }
  return -1;
}

}  // namespace qv::testing_support
