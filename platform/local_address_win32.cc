// The host's own IPv4 addresses on Windows: the host name resolved with
// Winsock, and the adapters' unicast addresses (GetAdaptersAddresses).

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <memory>

#include "platform/local_address.h"
#include "platform/winsock.h"

namespace qv {
namespace {

constexpr char kLoopbackAddress[] = "127.0.0.1";

struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

std::string GetLocalAddress() {
  if (EnsureWinsock() != 0) return kLoopbackAddress;
  char hostName[128] = {};
  if (::gethostname(hostName, sizeof hostName - 1) != 0) return kLoopbackAddress;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
    return kLoopbackAddress;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> owner(found);
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
    return kLoopbackAddress;
  }
  return text;
}

std::vector<uint32_t> InterfaceAddresses() {
  std::vector<uint32_t> addresses;
  // The list's size is known only by asking; it may grow between two calls.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(
        AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return addresses;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* raw = unicast->Address.lpSockaddr;
      if (raw == nullptr || raw->sa_family != AF_INET) continue;
      const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(raw)->sin_addr.s_addr);
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(address);
      }
    }
  }
  return addresses;
}

}  // namespace qv
