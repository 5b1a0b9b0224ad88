#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/service_metrics.h"
#include "console/console_host_names.h"
#include "console/console_sessions.h"
#include "console/sign_in_throttle.h"
#include "console/user_accounts.h"
#include "platform/clock.h"
#include "web/http_request.h"

namespace qv {

// The page names of signing in and out.
inline constexpr char kSignInPage[] = "signin.cgi";
inline constexpr char kSignOutPage[] = "signout.cgi";
// The session cookie's name.
inline constexpr char kSessionCookie[] = "qvrlbnsvr_session";
// Who makes changes while no account exists.
inline constexpr char kLocalUser[] = "local";

// The client a request came from, as the console's access rules see it.
struct ConsoleClient {
  std::string address;     // dotted decimal; empty when not known
  bool encrypted = false;  // the request came over TLS
};

// What the console does with a request before any page sees it.
struct AccessDecision {
  enum class Kind {
    kAdmit,        // serve the page, for `user`
    kSignInForm,   // show the sign-in page with `message` (may be empty)
    kRedirect,     // 303 to `location`, setting `cookie` when not empty
    kAskBasic,     // 401 asking for Basic credentials (clients that are no browser)
    kRefuse,       // 403 with `message`
    kWait,         // 429: this address must wait `retryAfter` before signing in
    kBusy,         // 503: every password check is taken; try again after `retryAfter`
  };
  Kind kind = Kind::kAdmit;
  std::string user;
  std::string message;
  std::string location;
  // A complete Set-Cookie value: the new session, or the cookie cleared.
  std::string cookie;
  std::chrono::seconds retryAfter{0};
  // Where a sign-in should lead afterwards (kSignInForm): a page name.
  std::string next;
  // kSignInForm: whether the form is shown (not where it could not be used:
  // no account yet, or a connection that takes no password), and whether
  // the message reports a failure.
  bool showForm = true;
  bool isError = false;
};

// The console's access rules:
// - Without any account (a fresh or an upgraded install), every page is
//   shown to everyone as before, and a change is taken only from a client
//   on this host (loopback); others are refused with how to make an account.
// - Once an account exists, every page needs a signed-in administrator,
//   from any address: a browser signs in on the sign-in page and then
//   carries the session cookie; a script sends Basic credentials with each
//   request. Credentials (a password or a session cookie) are taken only
//   over TLS or from a loopback client; over plain HTTP from elsewhere the
//   sign-in page says to use the HTTPS address and Basic credentials are
//   refused unread.
// - Signing in and every change also need a Host header naming this host
//   (ConsoleHostNames), against DNS rebinding.
// - Failed sign-ins slow their address down (SignInThrottle); each failure
//   and each sign-in is one console line with the name and the address,
//   never the password.
//
// Password checks run in Judge, on the calling thread: the caller must hold
// no console lock while it calls Judge.
//
// Threading: any thread; the parts lock themselves. The console sink must
// allow any thread.
class ConsoleAccess {
 public:
  // `level`: 0 information, 1 warning (a failed sign-in).
  using ConsoleSink = std::function<void(int level, const std::string& line)>;
  // A verified Basic credential is remembered this long, so that a script
  // polling a page (a metrics scrape) does not pay a password hash each time.
  static constexpr std::chrono::minutes kVerifiedBasicLifetime{5};
  static constexpr std::size_t kMaxVerifiedBasic = 64;
  // Password checks under way at once. One more is not queued but answered
  // at once (kBusy): a connection waiting for its turn would hold one of the
  // console's few connection slots, and a flood of guesses from many
  // addresses would keep every page out.
  static constexpr int kChecksAtOnce = 2;

  ConsoleAccess(UserAccounts& accounts, ConsoleHostNames hostNames, ConsoleSink console,
                Clock& clock = Clock::Real());

  // `changes`: whether the request would change something (the pages say);
  // a sign-in POST counts as one. `acceptsHtml`: the client is a browser.
  AccessDecision Judge(const ConsoleClient& client, const HttpRequest& request, bool changes,
                       bool acceptsHtml);
  // Where each failed sign-in is counted (must outlive the rules); set
  // before the first request.
  void SetMetrics(ServiceMetrics* metrics) { m_metrics = metrics; }

  // The console's HTTPS port, named where a password is refused over plain
  // HTTP; 0 (the default): HTTPS is off. Any thread (a reload moves it).
  void SetHttpsPort(uint16_t port) { m_httpsPort = port; }

  // Whether a page names the sign-in or sign-out page.
  static bool IsSignInOrOut(const std::string& path);

  ConsoleSessions& Sessions() { return m_sessions; }

 private:
  std::string UseHttps(const HttpRequest& request) const;
  AccessDecision JudgeWithoutAccounts(const ConsoleClient& client, const HttpRequest& request,
                                      bool changes);
  AccessDecision SignIn(const ConsoleClient& client, const HttpRequest& request,
                        bool credentialsAllowed);
  AccessDecision SignOut(const HttpRequest& request, bool encrypted);
  // The signed-in user of the request's session cookie, if any.
  std::optional<std::string> SessionUser(const HttpRequest& request);
  // Checks Basic credentials: the user, or the refusal.
  AccessDecision CheckBasic(const ConsoleClient& client, const std::string& header);
  // Whether the password is the account's; nullopt when every check is
  // taken (nothing was checked).
  std::optional<bool> VerifyPassword(const std::string& name, const std::string& password);
  // Counts a failed attempt and prints its line; the decision to give.
  AccessDecision Failed(const ConsoleClient& client, const std::string& name,
                        AccessDecision onFailure);
  std::optional<AccessDecision> WaitIfThrottled(const ConsoleClient& client);
  static AccessDecision Busy();

  using BasicKey = std::array<unsigned char, 32>;
  struct VerifiedBasic {
    std::string user;
    std::string stamp;
    Clock::TimePoint when;
  };
  BasicKey KeyOfBasic(const std::string& name, const std::string& password) const;

  UserAccounts& m_accounts;
  ConsoleHostNames m_hostNames;
  ConsoleSink m_console;
  Clock& m_clock;
  std::atomic<uint16_t> m_httpsPort{0};  // set again by a reload, read by any thread
  ServiceMetrics* m_metrics = nullptr;  // written before the first request only
  ConsoleSessions m_sessions;
  SignInThrottle m_throttle;
  std::array<unsigned char, 32> m_basicKey{};  // random, set at construction
  std::atomic<int> m_checksUnderWay{0};
  std::mutex m_basicMutex;
  std::map<BasicKey, VerifiedBasic> m_verifiedBasic;  // guarded by m_basicMutex
};

// The value of cookie `name` in a Cookie header ("a=1; qvrlbnsvr_session=..").
std::optional<std::string> FindCookie(std::string_view header, std::string_view name);

// The name and password of a "Basic ..." Authorization header; nullopt when
// it is of another scheme or cannot be read.
std::optional<std::pair<std::string, std::string>> ParseBasicCredentials(std::string_view header);

// A text a client sent, fit for a console line: at most 64 bytes, each byte
// outside printable ASCII as '?'.
std::string ShownInLine(std::string_view text);

// Whether `address` (dotted decimal) is on the loopback network.
bool IsLoopbackAddress(const std::string& address);

}  // namespace qv
