#pragma once

#include <string>

namespace qv {

// The machine's own IPv4 address as dotted decimal: the host name resolved
// to its first IPv4 address; "127.0.0.1" when either step fails.
// Threading: any thread (uses the reentrant resolver).
std::string GetLocalAddress();

}  // namespace qv
