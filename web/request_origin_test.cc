/*
 * Checks the reason text RequestOrigin builds from the four headers, and that IsOtherSite agrees
 * with whether that text is empty. One table drives nearly all of it: a row sets or omits each
 * header and gives the whole expected reason, so the wording is pinned together with the verdict.
 * The rows are grouped by the header that decides. A separate test covers the cut of long values.
 */
#include "web/request_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

using Header = std::optional<std::string>;
// A header that was not sent, which differs from one sent empty: an absent Origin lets the Referer
// decide, while an empty Origin is judged and found unreadable.
constexpr std::nullopt_t kAbsent = std::nullopt;

// Rows are filled by position and the four header columns share one type, so two swapped columns
// still compile and only show up as a wrong reason.
struct OriginCase {
  const char* name;
  Header host;
  Header fetchSite;
  Header origin;
  Header referer;
  // Empty: the request passes.
  std::string reason;
};

TEST(RequestOrigin, Judgements) {
  // The port is deliberately not 80 here: an Origin without a port reads as port 80 and so has to
  // differ from this Host.
  const std::string own = "127.0.0.1:7402";
  const OriginCase cases[] = {
      // No header that tells: scripts, curl, older browsers' plain requests.
      {"nothing", own, kAbsent, kAbsent, kAbsent, ""},
      {"nothing, not even Host", kAbsent, kAbsent, kAbsent, kAbsent, ""},

      // Sec-Fetch-Site decides alone when present.
      {"same-origin", own, "same-origin", kAbsent, kAbsent, ""},
      {"typed by the user", own, "none", kAbsent, kAbsent, ""},
      {"same-origin in capitals", own, "Same-Origin", kAbsent, kAbsent, ""},
      {"same-origin beats a foreign Origin", own, "same-origin", "http://elsewhere.example",
       kAbsent, ""},
      {"cross-site", own, "cross-site", kAbsent, kAbsent, "Sec-Fetch-Site is cross-site"},
      {"same-site (another port of this host)", own, "same-site", "http://127.0.0.1:8000",
       kAbsent, "Sec-Fetch-Site is same-site"},
      {"cross-site beats the own Origin", own, "cross-site", "http://127.0.0.1:7402", kAbsent,
       "Sec-Fetch-Site is cross-site"},
      {"unknown value", own, "elsewhere", kAbsent, kAbsent,
       "Sec-Fetch-Site is \"elsewhere\", not a value browsers send"},
      {"empty value", own, "", kAbsent, kAbsent,
       "Sec-Fetch-Site is \"\", not a value browsers send"},

      // Origin, when Sec-Fetch-Site is missing.
      {"own origin", own, kAbsent, "http://127.0.0.1:7402", kAbsent, ""},
      {"own origin, other case", "Console.Example:7402", kAbsent, "HTTP://console.example:7402",
       kAbsent, ""},
      {"port 80 written in Host only", "srv01:80", kAbsent, "http://srv01", kAbsent, ""},
      {"port 80 written in Origin only", "srv01", kAbsent, "http://srv01:80", kAbsent, ""},
      {"IPv6 host", "[::1]:7402", kAbsent, "http://[::1]:7402", kAbsent, ""},
      {"origin with a trailing slash", own, kAbsent, "http://127.0.0.1:7402/", kAbsent, ""},
      {"another host", own, kAbsent, "http://elsewhere.example", kAbsent,
       "Origin http://elsewhere.example is not the console's own http://127.0.0.1:7402"},
      {"another port", own, kAbsent, "http://127.0.0.1:8000", kAbsent,
       "Origin http://127.0.0.1:8000 is not the console's own http://127.0.0.1:7402"},
      {"no port is port 80", own, kAbsent, "http://127.0.0.1", kAbsent,
       "Origin http://127.0.0.1 is not the console's own http://127.0.0.1:7402"},
      {"https is another origin", own, kAbsent, "https://127.0.0.1:7402", kAbsent,
       "Origin https://127.0.0.1:7402 is not the console's own http://127.0.0.1:7402"},
      {"https default port is not 80", "srv01", kAbsent, "https://srv01", kAbsent,
       "Origin https://srv01 is not the console's own http://srv01"},
      {"null (sandboxed frame, data: page)", own, kAbsent, "null", kAbsent, "Origin is null"},
      {"unreadable origin", own, kAbsent, "elsewhere.example", kAbsent,
       "Origin \"elsewhere.example\" cannot be read"},
      {"port out of range", own, kAbsent, "http://127.0.0.1:65536", kAbsent,
       "Origin \"http://127.0.0.1:65536\" cannot be read"},
      {"port zero", own, kAbsent, "http://127.0.0.1:0", kAbsent,
       "Origin \"http://127.0.0.1:0\" cannot be read"},
      {"user name", own, kAbsent, "http://admin@127.0.0.1:7402", kAbsent,
       "Origin \"http://admin@127.0.0.1:7402\" cannot be read"},
      {"empty origin", own, kAbsent, "", kAbsent, "Origin \"\" cannot be read"},
      {"control bytes are not shown", own, kAbsent, "http://a\x1b[2J\x7f", kAbsent,
       "Origin \"http://a?[2J?\" cannot be read"},
      {"origin without Host", kAbsent, kAbsent, "http://127.0.0.1:7402", kAbsent,
       "Origin http://127.0.0.1:7402 came without a Host header"},
      {"unreadable Host", "a:b:c", kAbsent, "http://a", kAbsent,
       "Origin http://a came with a Host \"a:b:c\" that cannot be read"},
      {"empty Host", "", kAbsent, "http://a", kAbsent,
       "Origin http://a came with a Host \"\" that cannot be read"},

      // Referer only when Origin is missing too.
      {"own referer", own, kAbsent, kAbsent, "http://127.0.0.1:7402/snmp.cgi?func=ShowSnmp", ""},
      {"referer with a query right after the host", "srv01", kAbsent, kAbsent,
       "http://srv01?x=1", ""},
      {"another host's referer", own, kAbsent, kAbsent, "http://elsewhere.example/page.html",
       "Referer http://elsewhere.example/page.html is not the console's own "
       "http://127.0.0.1:7402"},
      {"a referer whose path names the console", own, kAbsent, kAbsent,
       "http://elsewhere.example/http://127.0.0.1:7402/",
       "Referer http://elsewhere.example/http://127.0.0.1:7402/ is not the console's own "
       "http://127.0.0.1:7402"},
      {"unreadable referer", own, kAbsent, kAbsent, "/snmp.cgi",
       "Referer \"/snmp.cgi\" cannot be read"},
      {"referer without Host", kAbsent, kAbsent, kAbsent, "http://127.0.0.1:7402/",
       "Referer http://127.0.0.1:7402/ came without a Host header"},
      {"origin decides before referer", own, kAbsent, "http://127.0.0.1:7402",
       "http://elsewhere.example/", ""},
      {"a foreign origin with the own referer", own, kAbsent, "http://elsewhere.example",
       "http://127.0.0.1:7402/",
       "Origin http://elsewhere.example is not the console's own http://127.0.0.1:7402"},
  };
  // The row's name goes into the trace, since a failed comparison alone would not tell which row
  // it came from.
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so no header set by one row can decide the next.
    HttpRequest::SourceHeaders headers;
    headers.host = c.host;
    headers.secFetchSite = c.fetchSite;
    headers.origin = c.origin;
    headers.referer = c.referer;
    const RequestOrigin origin(headers);
    EXPECT_EQ(origin.Reason(), c.reason);
    // Checked on its own because callers act on this verdict; an empty expected reason means the
    // request must pass.
    EXPECT_EQ(origin.IsOtherSite(), !c.reason.empty());
  }
}

// Only the displayed text is shortened. The origin is parsed from the full value, and the Host in
// the same reason stays whole because it is under the limit.
TEST(RequestOrigin, LongValuesAreCutInTheReason) {
  HttpRequest::SourceHeaders headers;
  headers.host = "127.0.0.1:7402";
  // The prefix is 25 bytes, so the value has 525, well over the 100 that are shown.
  headers.referer = "http://elsewhere.example/" + std::string(500, 'a');
  const RequestOrigin origin(headers);
  // 25 bytes of prefix and 75 of the letters make the 100 kept; the dots are added after them and
  // do not count towards the limit.
  const std::string shown = "http://elsewhere.example/" + std::string(75, 'a') + "...";
  EXPECT_EQ(origin.Reason(),
            "Referer " + shown + " is not the console's own http://127.0.0.1:7402");
}

}  // namespace
}  // namespace qv
