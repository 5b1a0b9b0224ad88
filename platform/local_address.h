#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

// The machine's own IPv4 address as dotted decimal: the host name resolved
// to its first IPv4 address; "127.0.0.1" when either step fails.
// Threading: any thread (uses the reentrant resolver).
std::string GetLocalAddress();

// Whether `address` (IPv4, host byte order) is the address of one of this
// host's network interfaces at the moment, as the interface list names it:
// an exact match, so 127.0.0.2 is not one although Linux lets a socket bind
// it (the loopback interface holds 127.0.0.1/8, and only 127.0.0.1 is listed).
// False for 0.0.0.0 and when the list cannot be read.
// Threading: any thread (reads a fresh list on every call).
bool IsInterfaceAddress(uint32_t address);

// The IPv4 addresses (host byte order) of this host's network interfaces at
// the moment, each once, in the order the interface list names them (the
// loopback's 127.0.0.1 among them); empty when the list cannot be read.
// Threading: any thread (reads a fresh list on every call).
std::vector<uint32_t> InterfaceAddresses();

}  // namespace qv
