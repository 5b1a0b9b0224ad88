#include "platform/local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace qv {
namespace {

constexpr char kLoopbackAddress[] = "127.0.0.1";

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::string GetLocalAddress() {
  char hostName[128] = {};
  if (gethostname(hostName, sizeof hostName - 1) != 0) return kLoopbackAddress;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
    return kLoopbackAddress;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
    return kLoopbackAddress;
  }
  return text;
}

}  // namespace qv
