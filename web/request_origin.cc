#include "web/request_origin.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/equals_ignoring_case.h"
#include "common/read_decimal.h"

namespace qv {
namespace {

// The console answers plain HTTP only.
constexpr std::string_view kConsoleScheme = "http";
constexpr std::size_t kShownLimit = 100;

// A header's text as a console line or a page may show it: bytes outside
// printable ASCII become '?' (no escape sequence reaches a terminal, no line
// break starts a line of its own), a long text is cut.
std::string Printable(std::string_view text) {
  std::string shown;
  for (char c : text.substr(0, kShownLimit)) {
    const auto byte = static_cast<unsigned char>(c);
    shown.push_back(byte >= 0x20 && byte < 0x7f ? c : '?');
  }
  if (text.size() > kShownLimit) shown += "...";
  return shown;
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool AllOf(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool IsNameByte(char c) { return IsLetterOrDigit(c) || c == '-' || c == '.' || c == '_'; }
bool IsAddressByte(char c) { return IsLetterOrDigit(c) || c == ':' || c == '.'; }
bool IsSchemeByte(char c) { return IsLetterOrDigit(c) || c == '+' || c == '-' || c == '.'; }

// Scheme, host name in lower case, port: what two origins are compared by.
struct Endpoint {
  std::string scheme;
  std::string host;
  uint32_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

uint32_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

// "name", "name:port", "[address]" or "[address]:port"; the scheme's port
// when none is written. nullopt for anything else (user names included:
// browsers never send them).
std::optional<Endpoint> ParseAuthority(std::string_view authority, const std::string& scheme) {
  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1 ||
        !AllOf(authority.substr(1, close - 1), IsAddressByte)) {
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty() || !AllOf(host, IsNameByte)) return std::nullopt;
  }
  uint32_t port = DefaultPort(scheme);
  if (!rest.empty()) {
    if (rest.front() != ':' || !ParseDecimal(rest.substr(1), 65535, &port) || port == 0) {
      return std::nullopt;
    }
  }
  return Endpoint{scheme, LowerCase(host), port};
}

// The origin an Origin or Referer value names: "scheme://authority" and, for
// a Referer, whatever path, query or fragment follows.
std::optional<Endpoint> ParseUrlOrigin(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, separator);
  if (!AllOf(scheme, IsSchemeByte)) return std::nullopt;
  std::string_view rest = url.substr(separator + 3);
  return ParseAuthority(rest.substr(0, rest.find_first_of("/?#")), LowerCase(scheme));
}

std::string JudgeFetchSite(const std::string& value) {
  if (EqualsIgnoringCase(value, "same-origin") || EqualsIgnoringCase(value, "none")) return "";
  if (EqualsIgnoringCase(value, "cross-site") || EqualsIgnoringCase(value, "same-site")) {
    return "Sec-Fetch-Site is " + LowerCase(value);
  }
  return "Sec-Fetch-Site is \"" + Printable(value) + "\", not a value browsers send";
}

// `header` ("Origin" or "Referer") with its `value` against the Host header.
std::string JudgeOrigin(const char* header, const std::string& value,
                        const std::optional<std::string>& host) {
  const std::string name(header);
  if (value == "null") return name + " is null";
  const std::optional<Endpoint> origin = ParseUrlOrigin(value);
  if (!origin) return name + " \"" + Printable(value) + "\" cannot be read";
  if (!host) return name + " " + Printable(value) + " came without a Host header";
  const std::optional<Endpoint> console = ParseAuthority(*host, std::string(kConsoleScheme));
  if (!console) {
    return name + " " + Printable(value) + " came with a Host \"" + Printable(*host) +
           "\" that cannot be read";
  }
  if (*origin == *console) return "";
  return name + " " + Printable(value) + " is not the console's own http://" + Printable(*host);
}

}  // namespace

RequestOrigin::RequestOrigin(const HttpRequest::SourceHeaders& headers) {
  if (headers.secFetchSite) {
    m_reason = JudgeFetchSite(*headers.secFetchSite);
  } else if (headers.origin) {
    m_reason = JudgeOrigin("Origin", *headers.origin, headers.host);
  } else if (headers.referer) {
    m_reason = JudgeOrigin("Referer", *headers.referer, headers.host);
  }
}

}  // namespace qv
