#include "platform/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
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

struct IfAddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

bool HoldsIpv4Address(const ifaddrs& entry, uint32_t address) {
  if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_INET) return false;
  const auto* own = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
  return ntohl(own->sin_addr.s_addr) == address;
}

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

bool IsInterfaceAddress(uint32_t address) {
  if (address == INADDR_ANY) return false;
  ifaddrs* found = nullptr;
  if (getifaddrs(&found) != 0) return false;
  std::unique_ptr<ifaddrs, IfAddrsFree> owner(found);
  for (const ifaddrs* entry = found; entry != nullptr; entry = entry->ifa_next) {
    if (HoldsIpv4Address(*entry, address)) return true;
  }
  return false;
}

}  // namespace qv
