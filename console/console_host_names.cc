/*
 * Decides whether a Host header names this host. Refusal strips the header down to a bare name
 * with HostWithoutPort, and IsThisHost compares that with the fixed loopback names, then the
 * host's addresses or its own and added names. A header that cannot be parsed becomes an empty
 * name, which is refused.
 */
#include "console/console_host_names.h"

#include "common/dotted_ipv4.h"
#include "common/equals_ignoring_case.h"
#include "common/printable_text.h"

namespace qv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimmedView(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "Name:7402" -> "Name", "[::1]:7402" -> "[::1]", "name." -> "name". Empty
// for a header that cannot be a host (a port that is not digits).
std::string HostWithoutPort(std::string_view host) {
  host = TrimmedView(host);
  std::string_view name = host;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    // The brackets stay, because IsThisHost compares with "[::1]".
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty()) {
    // After the name only ":" and digits may follow, so "localhost:" and "localhost:7402x" both
    // give an empty name.
    if (rest.front() != ':' || rest.size() == 1) return "";
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return "";
    }
  }
  // Removes a single dot: "name." becomes "name", but "name.." keeps one and matches nothing
  // usual.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

ConsoleHostNames::ConsoleHostNames(Sources sources) : m_sources(std::move(sources)) {}

bool ConsoleHostNames::IsThisHost(const std::string& name) const {
  if (EqualsIgnoringCase(name, "localhost") || name == "[::1]") return true;
  if (const std::optional<uint32_t> address = ParseDottedIpv4(name)) {
    if (IsLoopbackIpv4(*address)) return true;
    return m_sources.isHostAddress && m_sources.isHostAddress(*address);
  }
  if (m_sources.hostName) {
    const std::optional<std::string> own = m_sources.hostName();
    if (own && !own->empty() && EqualsIgnoringCase(name, *own)) return true;
  }
  if (m_sources.extraNames) {
    for (const std::string& extra : m_sources.extraNames()) {
      // An added name may carry a port, which is dropped: "console.example:8443" allows
      // console.example on any port.
      if (EqualsIgnoringCase(name, HostWithoutPort(extra))) return true;
    }
  }
  return false;
}

std::optional<std::string> ConsoleHostNames::Refusal(const std::optional<std::string>& host) const {
  if (!host) return std::nullopt;
  const std::string name = HostWithoutPort(*host);
  if (!name.empty() && IsThisHost(name)) return std::nullopt;
  // Shows the header as it was sent, port included, but made printable and limited, since the
  // client chooses its text.
  return "the Host header names " + PrintableText(TrimmedView(*host), 100) +
         ", which is not a name of this host (add it to consolehostnames to allow it)";
}

}  // namespace qv
