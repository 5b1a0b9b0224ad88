#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "console/settings_layout.h"
#include "platform/clock.h"

namespace qv {

class ConfigStore;

// At start, a listen address that is not yet an address of this host (its
// interface still coming up, DHCP still at work) is waited for before the
// listener falls back to every interface: "Listen address 192.0.2.1 of
// /root is not an address of this host yet; waiting up to 60 s for it",
// then "... is there" or, once the limit has passed, "... did not appear
// within 60 s" (a warning), after which the settings' own fallback line
// follows. The limit is shared by every address of one start. A setting
// that is missing, every interface or no IPv4 address is not waited for.
//
// Threading: the worker thread during ProxyServer::Init.
class ListenAddressWait {
 public:
  static constexpr std::chrono::milliseconds kLimit{60'000};
  // How often the host's addresses are looked at again.
  static constexpr std::chrono::milliseconds kLookInterval{250};

  // Pauses up to the time given; false when the start is to end instead.
  using Pause = std::function<bool(std::chrono::milliseconds length)>;

  // None of them is owned; all must outlive the wait.
  ListenAddressWait(ConfigStore& store, settings::HostAddressCheck isHostAddress, Clock& clock,
                    std::ostream& out, std::chrono::milliseconds limit = kLimit);

  // Waits for the address listenaddress below `path` names; false only
  // when `pause` said the start is to end.
  bool WaitFor(const std::string& path, const Pause& pause);

 private:
  ConfigStore& m_store;
  const settings::HostAddressCheck m_isHostAddress;
  Clock& m_clock;
  std::ostream& m_out;
  const std::chrono::milliseconds m_limit;
  bool m_started = false;
  Clock::TimePoint m_deadline{};
};

}  // namespace qv
