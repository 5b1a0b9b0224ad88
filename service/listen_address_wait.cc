/*
 * Holds back the start while a configured IPv4 address is missing from this host, looking again
 * after each pause until it appears, the limit passes or the pause asks to stop. Only a stop
 * yields false; a timeout yields true, so the start goes on.
 */
#include "service/listen_address_wait.h"

#include <algorithm>

#include "common/dotted_ipv4.h"
#include "common/line_priority.h"
#include "net/socket_comm_agent.h"
#include "service/console_print.h"

namespace qv {

ListenAddressWait::ListenAddressWait(ConfigStore& store, settings::HostAddressCheck isHostAddress,
                                     Clock& clock, std::ostream& out,
                                     std::chrono::milliseconds limit)
    : m_store(store),
      m_isHostAddress(std::move(isHostAddress)),
      m_clock(clock),
      m_out(out),
      m_limit(limit) {}

bool ListenAddressWait::WaitFor(const std::string& path, const Pause& pause) {
  // Read as if every address were this host's: what is left is an IPv4
  // address that merely is not there yet.
  std::string unused;
  const std::optional<uint32_t> named = settings::ReadListenAddress(
      m_store, path, [](uint32_t) { return true; }, &unused);
  if (!named || *named == SocketCommAgent::kEveryInterface || m_isHostAddress(*named)) {
    return true;
  }
  // The first address that has to be awaited sets the deadline for all later ones: if it takes 20
  // s of 60, the next has 40 s left.
  if (!m_started) {
    m_started = true;
    m_deadline = m_clock.Now() + m_limit;
  }
  const std::string what = "Listen address " + DottedIpv4Text(*named) + " of " + path;
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(m_limit).count();
  if (m_clock.Now() >= m_deadline) return true;
  Print(m_out, "%s is not an address of this host yet; waiting up to %lld s for it\n",
        what.c_str(), seconds);
  // The address is checked before the time, so one that appears during the last pause still
  // counts.
  while (!m_isHostAddress(*named)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline -
                                                                            m_clock.Now());
    if (left.count() <= 0) {
      Print(m_out, "%s%s did not appear within %lld s\n", LinePrefix(kLineWarning), what.c_str(),
            seconds);
      return true;
    }
    if (!pause(std::min(left, kLookInterval))) return false;
  }
  Print(m_out, "%s is there\n", what.c_str());
  return true;
}

}  // namespace qv
