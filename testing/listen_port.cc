#include "testing/listen_port.h"

#include <random>

#include "platform/socket_api.h"
#include "platform/unique_fd.h"

namespace qv::testing_support {
namespace {

constexpr int kFirst = 10000;
constexpr int kLast = 32767;

// Whether `port` can be bound on every interface (which clashes with any
// address) right now.
bool Bindable(int port) {
  SocketApi& api = SocketApi::System();
  UniqueFd probe;
  if (api.OpenStream(false, &probe) != 0) return false;
  return api.Bind(probe.Get(), 0 /* every interface */, static_cast<uint16_t>(port)) == 0;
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
