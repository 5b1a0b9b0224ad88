#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Which names a browser may use for the console when it signs in or changes
// something. A page served under a name the attacker controls and that
// resolves to this host (DNS rebinding) would otherwise be of the console's
// own origin for the browser; the Host header is the one thing such a page
// cannot set, so it must name this host: "localhost", an address of this
// host (the whole loopback range 127.0.0.0/8, "[::1]", or an address of one
// of its interfaces), this host's name, or a name of the setting
// `consolehostnames` (names and addresses an administrator adds, such as
// the host's full DNS name or a load balancer's). Names are compared in any
// letter case, without a port and a trailing dot.
//
// Threading: the sources are called on the thread that asks; they must allow
// any thread.
class ConsoleHostNames {
 public:
  struct Sources {
    std::function<std::optional<std::string>()> hostName;
    std::function<bool(uint32_t address)> isHostAddress;
    // The setting's names, read afresh at each check.
    std::function<std::vector<std::string>()> extraNames;
  };

  explicit ConsoleHostNames(Sources sources);

  // Why a request whose Host header is `host` may not sign in or change
  // anything ("the Host header names rebind.example, which is not a name of
  // this host"); nullopt when it may. A request without the header is not
  // judged here (nullopt).
  std::optional<std::string> Refusal(const std::optional<std::string>& host) const;

 private:
  bool IsThisHost(const std::string& name) const;

  Sources m_sources;
};

}  // namespace qv
