/*
 * Decides, before a console page is served, whether a request is admitted and under which user, or
 * which answer it gets instead. Judge is the way in: with no account it hands over to
 * JudgeWithoutAccounts, otherwise it tries sign-out, sign-in, the session cookie and then the
 * Basic header, in that order. The sign-in form and the Basic header meet in VerifyPassword; both
 * ask the throttle first and report a finished check to it afterwards. Sessions and remembered
 * Basic credentials are both compared with the account's current credential stamp on use, so a new
 * stamp ends both.
 */
#include "console/console_access.h"

#include <algorithm>

#include <sodium.h>

#include "common/dotted_ipv4.h"
#include "common/printable_text.h"
#include "common/equals_ignoring_case.h"
#include "mail/base64.h"

namespace qv {
namespace {

constexpr char kNoAccountYet[] =
    "Until an administrator account exists, the console takes changes only from a browser or "
    "script on this host itself. Create the first account on the server with: "
    "qvrlbnsvr -adduser NAME";
constexpr char kNoAccountSignIn[] =
    "No administrator account exists yet. Create one on the server with: "
    "qvrlbnsvr -adduser NAME";
constexpr char kNotEncrypted[] =
    "This connection is not encrypted, so the console takes no password or session over it. ";
constexpr char kWrongCredentials[] = "Wrong user name or password.";
constexpr char kSignedOut[] = "You have signed out.";
constexpr char kChecksBusy[] =
    "The console is busy checking other sign-ins. Try again in a moment.";
constexpr char kSignInNeeded[] = "Sign in to use the console.";

// VerifyPassword refuses anything longer before hashing. With the colon between them the two
// limits make 64 + 1 + 1024 = 1089 bytes, the limit ParseBasicCredentials gives the decoder.
constexpr std::size_t kMaxNameBytes = 64;
constexpr std::size_t kMaxPasswordBytes = 1024;
// Large enough for "Basic " and the base64 of a longest name and password.
constexpr std::size_t kMaxBasicDecoded = kMaxNameBytes + 1 + kMaxPasswordBytes;

// Secure is left out over plain HTTP, where a loopback client may also sign in: a browser may drop
// a Secure cookie that arrives unencrypted.
std::string CookieAttributes(bool encrypted) {
  return std::string("; Path=/; HttpOnly; SameSite=Strict") + (encrypted ? "; Secure" : "");
}

// A browser replaces a stored cookie only when name and path match, so the clearing cookie reuses
// the attributes the session cookie was set with.
std::string ClearedCookie(bool encrypted) {
  return std::string(kSessionCookie) + "=; Max-Age=0" + CookieAttributes(encrypted);
}

// Where to go after signing in: a page of the console, or the controllers
// page. Anything with a scheme, a host, a folder or a query could send the
// browser elsewhere or repeat a change, so only a plain page name is taken.
std::string SafeNextPage(std::string_view page) {
  // The size test must come first, because substr(size - 4) would wrap around on a shorter text.
  // "status.cgi" passes; "/status.cgi" fails on the slash and becomes controllers.cgi. The sign-in
  // and sign-out pages are excluded, since landing there would show the form again or end the new
  // session.
  const bool plainName =
      page.size() > 4 && page.size() <= 64 &&
      std::all_of(page.begin(), page.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
      }) &&
      page.substr(page.size() - 4) == ".cgi" && !ConsoleAccess::IsSignInOrOut(std::string(page));
  return plainName ? std::string(page) : "controllers.cgi";
}

std::string PageAfterSignIn(const HttpRequest& request) {
  std::string next;
  request.GetParameter("next", next);
  return SafeNextPage(next);
}

AccessDecision Decision(AccessDecision::Kind kind, std::string message = {}) {
  AccessDecision decision;
  decision.kind = kind;
  decision.message = std::move(message);
  return decision;
}

// Leaves kind at its default, kAdmit; changing that default in the struct would change what this
// returns.
AccessDecision Admit(std::string user) {
  AccessDecision decision;
  decision.user = std::move(user);
  return decision;
}

}  // namespace

// The first cookie of that name wins, and names are compared with case. The split is at the first
// '=', so "a=1; x=b=c" gives "b=c" for x; a piece without '=' is skipped.
std::optional<std::string> FindCookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semicolon = header.find(';');
    std::string_view piece = header.substr(0, semicolon);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      piece.remove_prefix(1);
    }
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
      std::string_view value = piece.substr(equals + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
    // the last piece would be read forever.
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> ParseBasicCredentials(std::string_view header) {
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos || !EqualsIgnoringCase(header.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  std::string_view encoded = header.substr(space + 1);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  std::optional<std::string> decoded = Base64DecodeText(encoded, kMaxBasicDecoded);
  if (!decoded) return std::nullopt;
  // The first colon splits, so a password may contain colons but a name may not: "ann:a:b" gives
  // "ann" and "a:b".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    sodium_memzero(decoded->data(), decoded->size());
    return std::nullopt;
  }
  std::pair<std::string, std::string> credentials(decoded->substr(0, colon),
                                                  decoded->substr(colon + 1));
  // Wipes only the decoded buffer; the returned pair still holds the password, which the caller
  // has to wipe, as CheckBasic does.
  sodium_memzero(decoded->data(), decoded->size());
  return credentials;
}

std::string ShownInLine(std::string_view text) { return PrintableText(text, kMaxNameBytes); }

// An address that does not parse counts as not loopback, which puts its client under the stricter
// rules.
bool IsLoopbackAddress(const std::string& address) {
  const std::optional<uint32_t> parsed = ParseDottedIpv4(address);
  return parsed && IsLoopbackIpv4(*parsed);
}

// Where to sign in instead: the console's HTTPS address under the name the
// browser used.
std::string ConsoleAccess::UseHttps(const HttpRequest& request) const {
  // Read once, so the test for 0 and the address shown use the same port even if a reload changes
  // it in between.
  const uint16_t httpsPort = m_httpsPort.load();
  if (httpsPort == 0) {
    return std::string(kNotEncrypted) +
           "Its HTTPS port is switched off (consolehttpsport 0): sign in on this host itself.";
  }
  std::string host = request.m_source.host.value_or("");
  // Cuts off the port: "[::1]:8080" becomes "[::1]" and "box:8080" becomes "box". With no closing
  // bracket, npos + 1 is 0, the host ends up empty and "this-host" is shown.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  host = PrintableText(host, 255);
  // The Host header is the client's own text and ends up in a message, so markup characters,
  // quotes or spaces replace the whole name.
  if (host.empty() || host.find_first_of("<>\"'& ") != std::string::npos) host = "this-host";
  return std::string(kNotEncrypted) + "Sign in at https://" + host + ":" +
         std::to_string(httpsPort) + "/ instead.";
}

bool ConsoleAccess::IsSignInOrOut(const std::string& path) {
  return path == kSignInPage || path == kSignOutPage;
}

ConsoleAccess::ConsoleAccess(UserAccounts& accounts, ConsoleHostNames hostNames,
                             ConsoleSink console, Clock& clock)
    : m_accounts(accounts),
      m_hostNames(std::move(hostNames)),
      m_console(std::move(console)),
      m_clock(clock),
      m_sessions(clock),
      m_throttle(clock) {
  // sodium_init returns 1 when the library was already set up, so 0 and 1 both count as success.
  if (sodium_init() >= 0) randombytes_buf(m_basicKey.data(), m_basicKey.size());
}

AccessDecision ConsoleAccess::Judge(const ConsoleClient& client, const HttpRequest& request,
                                    bool changes, bool acceptsHtml) {
  // Asked on each request, so the stricter rules apply from the first request after an account is
  // created.
  if (!m_accounts.HasAccounts()) return JudgeWithoutAccounts(client, request, changes);
  const bool credentialsAllowed = client.encrypted || IsLoopbackAddress(client.address);
  // Handled before any credential check, so signing out works over plain HTTP and with a session
  // that has already ended.
  if (request.m_path == kSignOutPage) return SignOut(request, client.encrypted);
  if (request.m_path == kSignInPage) return SignIn(client, request, credentialsAllowed);

  std::optional<std::string> user;
  // A valid session comes first: the Basic header is then not looked at and costs no password
  // check.
  if (credentialsAllowed) user = SessionUser(request);
  if (!user && request.m_authorization) {
    if (!credentialsAllowed) return Decision(AccessDecision::Kind::kRefuse, UseHttps(request));
    AccessDecision basic = CheckBasic(client, *request.m_authorization);
    // Passes on the failure, wait or busy answer as it is, so a browser that sent a bad Basic
    // header does not get the sign-in form.
    if (basic.kind != AccessDecision::Kind::kAdmit) return basic;
    user = basic.user;
  }
  if (!user) {
    if (acceptsHtml) {
      AccessDecision form = Decision(AccessDecision::Kind::kSignInForm,
                                     credentialsAllowed ? kSignInNeeded : UseHttps(request));
      form.showForm = credentialsAllowed;
      form.next = SafeNextPage(request.m_path);
      return form;
    }
    return credentialsAllowed ? Decision(AccessDecision::Kind::kAskBasic, kSignInNeeded)
                              : Decision(AccessDecision::Kind::kRefuse, UseHttps(request));
  }
  // Checked even for a signed-in user, because a browser attaches its credentials by itself.
  // Requests that change nothing skip the Host check here.
  if (changes) {
    if (std::optional<std::string> refusal = m_hostNames.Refusal(request.m_source.host)) {
      return Decision(AccessDecision::Kind::kRefuse, "Refused: " + *refusal + ".");
    }
  }
  return Admit(*user);
}

AccessDecision ConsoleAccess::JudgeWithoutAccounts(const ConsoleClient& client,
                                                   const HttpRequest& request, bool changes) {
  if (IsSignInOrOut(request.m_path)) {
    AccessDecision form = Decision(AccessDecision::Kind::kSignInForm, kNoAccountSignIn);
    form.showForm = false;
    return form;
  }
  // The loopback test alone is not enough: a browser on this host also connects from loopback when
  // a foreign page drives it through a rebound name, and only the Host header shows that.
  if (changes) {
    if (std::optional<std::string> refusal = m_hostNames.Refusal(request.m_source.host)) {
      return Decision(AccessDecision::Kind::kRefuse, "Refused: " + *refusal + ".");
    }
    if (!IsLoopbackAddress(client.address)) {
      return Decision(AccessDecision::Kind::kRefuse, kNoAccountYet);
    }
  }
  return Admit(kLocalUser);
}

AccessDecision ConsoleAccess::SignIn(const ConsoleClient& client, const HttpRequest& request,
                                     bool credentialsAllowed) {
  AccessDecision form = Decision(AccessDecision::Kind::kSignInForm);
  form.next = PageAfterSignIn(request);
  if (!credentialsAllowed) {
    form.message = UseHttps(request);
    form.showForm = false;
    return form;
  }
  // Any other method just gets the empty form. The checks below repeat the Host rule because Judge
  // returns from here before reaching its own.
  if (request.m_method != kMethodPost) return form;
  if (std::optional<std::string> refusal = m_hostNames.Refusal(request.m_source.host)) {
    return Decision(AccessDecision::Kind::kRefuse, "Refused: " + *refusal + ".");
  }
  // Asked before the password is checked, so an address that must wait costs no hash.
  if (std::optional<AccessDecision> wait = WaitIfThrottled(client)) return *wait;
  std::string name;
  std::string password;
  request.GetParameter("user", name);
  request.GetParameter("password", password);
  const std::optional<bool> verified = VerifyPassword(name, password);
  // Wiped before the result is looked at, so every return below leaves this copy cleared.
  sodium_memzero(password.data(), password.size());
  // Not counted as a failure, since nothing was checked.
  if (!verified) return Busy();
  form.message = kWrongCredentials;
  form.isError = true;
  if (!*verified) return Failed(client, name, form);
  const std::optional<std::string> stamp = m_accounts.CredentialStamp(name);
  const std::string token = stamp ? m_sessions.Open(name, *stamp) : std::string();
  // A correct password without a stamp or token still ends as a failed sign-in; success is
  // recorded only once a session is open.
  if (token.empty()) return Failed(client, name, form);
  m_throttle.RecordSuccess(client.address);
  m_console(0, "User " + ShownInLine(name) + " signed in, client " + client.address + "\n");
  AccessDecision signedIn = Decision(AccessDecision::Kind::kRedirect);
  signedIn.user = name;
  // This came from the request but has been through SafeNextPage, so the redirect leads to a plain
  // page name.
  signedIn.location = form.next;
  signedIn.cookie = std::string(kSessionCookie) + "=" + token + CookieAttributes(client.encrypted);
  return signedIn;
}

// The cookie is cleared even when no session matched, so a browser with a stale token gets rid of
// it too.
AccessDecision ConsoleAccess::SignOut(const HttpRequest& request, bool encrypted) {
  if (request.m_cookie) {
    if (std::optional<std::string> token = FindCookie(*request.m_cookie, kSessionCookie)) {
      m_sessions.Close(*token);
    }
  }
  AccessDecision form = Decision(AccessDecision::Kind::kSignInForm, kSignedOut);
  form.cookie = ClearedCookie(encrypted);
  form.next = "controllers.cgi";
  return form;
}

// Every miss gives nullopt, and Judge goes on to the Basic header. An empty CredentialStamp
// differs from any stored stamp, so it ends the session as a changed one does.
std::optional<std::string> ConsoleAccess::SessionUser(const HttpRequest& request) {
  if (!request.m_cookie) return std::nullopt;
  const std::optional<std::string> token = FindCookie(*request.m_cookie, kSessionCookie);
  if (!token) return std::nullopt;
  const std::optional<ConsoleSessions::Session> session = m_sessions.Find(*token);
  if (!session) return std::nullopt;
  // A changed password or a deleted account ends the sessions it opened.
  if (m_accounts.CredentialStamp(session->user) != session->stamp) {
    m_sessions.Close(*token);
    return std::nullopt;
  }
  return session->user;
}

AccessDecision ConsoleAccess::CheckBasic(const ConsoleClient& client, const std::string& header) {
  if (std::optional<AccessDecision> wait = WaitIfThrottled(client)) return *wait;
  std::optional<std::pair<std::string, std::string>> credentials = ParseBasicCredentials(header);
  const AccessDecision ask = Decision(AccessDecision::Kind::kAskBasic, kWrongCredentials);
  // A header of another scheme or one that cannot be decoded counts against the address too, with
  // an empty name in the console line.
  if (!credentials) return Failed(client, "", ask);
  // Bound by reference, so the wipe below reaches the stored password and not a copy.
  auto& [name, password] = *credentials;
  const std::optional<bool> verified = VerifyPassword(name, password);
  sodium_memzero(password.data(), password.size());
  if (!verified) return Busy();
  if (!*verified) return Failed(client, name, ask);
  // Prints no line, unlike SignIn: a script comes through here with each request.
  m_throttle.RecordSuccess(client.address);
  return Admit(name);
}

// A keyed hash of name and password, so the map of remembered credentials holds no password.
ConsoleAccess::BasicKey ConsoleAccess::KeyOfBasic(const std::string& name,
                                                  const std::string& password) const {
  BasicKey key;
  crypto_generichash_state state;
  crypto_generichash_init(&state, m_basicKey.data(), m_basicKey.size(), key.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(name.data()),
                            name.size());
  // Keeps the boundary between the two texts: without it "ab" with "c" and "a" with "bc" would
  // give the same key.
  const unsigned char separator = 0;
  crypto_generichash_update(&state, &separator, 1);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_generichash_final(&state, key.data(), key.size());
  return key;
}

// Names and passwords beyond any account's are refused unhashed: they cannot
// match, and hashing a huge text costs the server more than the client.
std::optional<bool> ConsoleAccess::VerifyPassword(const std::string& name,
                                                  const std::string& password) {
  // Returns false and not nullopt, so the callers count it as a failed sign-in. A password of 1024
  // bytes is still checked, one of 1025 is not.
  if (name.empty() || name.size() > kMaxNameBytes || password.size() > kMaxPasswordBytes) {
    return false;
  }
  const BasicKey key = KeyOfBasic(name, password);
  // Read before the check on purpose: if the password changes while Verify runs, the entry stored
  // below carries the old stamp and the next lookup rejects it.
  const std::optional<std::string> stamp = m_accounts.CredentialStamp(name);
  {
    // Held for the lookup only, so a slow password check never blocks other threads' lookups.
    std::lock_guard<std::mutex> hold(m_basicMutex);
    auto found = m_verifiedBasic.find(key);
    if (found != m_verifiedBasic.end()) {
      // An entry exactly five minutes old no longer counts. A hit does not renew the time, so a
      // polling script still gets a full check about every five minutes. Hits take no check slot
      // and are never answered as busy.
      if (stamp && found->second.stamp == *stamp &&
          m_clock.Now() - found->second.when < kVerifiedBasicLifetime) {
        return true;
      }
      m_verifiedBasic.erase(found);
    }
  }
  // fetch_add returns the count before adding: with two checks running, a third sees 2, takes its
  // own count back and gives up. Each path must undo its add, or the slot stays lost.
  if (m_checksUnderWay.fetch_add(1) >= kChecksAtOnce) {
    m_checksUnderWay.fetch_sub(1);
    return std::nullopt;
  }
  const bool verified = m_accounts.Verify(name, password);
  m_checksUnderWay.fetch_sub(1);
  // Failures are not remembered, so each wrong guess takes a slot and a full check.
  if (!verified || !stamp) return false;
  std::lock_guard<std::mutex> hold(m_basicMutex);
  // At 64 entries the one checked longest ago makes room, found by a scan of the whole map.
  if (m_verifiedBasic.size() >= kMaxVerifiedBasic) {
    m_verifiedBasic.erase(std::min_element(
        m_verifiedBasic.begin(), m_verifiedBasic.end(),
        [](const auto& a, const auto& b) { return a.second.when < b.second.when; }));
  }
  // Assignment also covers another thread having stored the same credential meanwhile; the later
  // check replaces it.
  m_verifiedBasic[key] = VerifiedBasic{name, *stamp, m_clock.Now()};
  return true;
}

// The caller passes in the answer, so the form and the Basic path share the counting and logging
// but reply in their own way.
AccessDecision ConsoleAccess::Failed(const ConsoleClient& client, const std::string& name,
                                     AccessDecision onFailure) {
  const std::chrono::seconds wait = m_throttle.RecordFailure(client.address);
  if (m_metrics != nullptr) m_metrics->CountSignInFailure();
  // The name is the client's text; ShownInLine turns a line break in it into '?', so it cannot
  // start a console line of its own.
  std::string line = "Sign-in failed for user \"" + ShownInLine(name) + "\", client " +
                     client.address;
  if (wait.count() > 0) {
    line += "; further sign-ins from this address wait " + std::to_string(wait.count()) + " s";
  }
  m_console(1, line + "\n");
  return onFailure;
}

AccessDecision ConsoleAccess::Busy() {
  AccessDecision decision = Decision(AccessDecision::Kind::kBusy, kChecksBusy);
  decision.retryAfter = std::chrono::seconds(1);
  return decision;
}

// nullopt means the attempt may go on. This only reads the wait; RecordFailure and RecordSuccess
// are what the callers report with.
std::optional<AccessDecision> ConsoleAccess::WaitIfThrottled(const ConsoleClient& client) {
  const std::chrono::seconds wait = m_throttle.WaitLeft(client.address);
  if (wait.count() == 0) return std::nullopt;
  AccessDecision decision = Decision(
      AccessDecision::Kind::kWait,
      "Too many failed sign-ins from this address. Try again in " + std::to_string(wait.count()) +
          " seconds.");
  decision.retryAfter = wait;
  return decision;
}

}  // namespace qv
