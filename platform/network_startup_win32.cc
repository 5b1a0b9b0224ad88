// Winsock 2.2 for the process: started before the first socket (and before
// Net-SNMP opens its own), cleaned up after the last.

#include <winsock2.h>

#include "platform/network_startup.h"

namespace qv {

int StartNetworking() {
  WSADATA data{};
  return ::WSAStartup(MAKEWORD(2, 2), &data);
}

int StopNetworking() {
  int result = ::WSACleanup();
  // A blocking call still in progress: once more, as Winsock asks.
  if (result != 0 && ::WSAGetLastError() == WSAEINPROGRESS) result = ::WSACleanup();
  return result == 0 ? 0 : ::WSAGetLastError();
}

}  // namespace qv
