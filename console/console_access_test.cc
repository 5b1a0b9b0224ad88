/*
 * Tests how ConsoleAccess answers requests, with a fake clock and fake accounts in place of the
 * real ones. Each case builds an HttpRequest, sends it through Judge as one of three clients, and
 * compares the decision's kind and, where it matters, its cookie, message, redirect target or wait
 * time. The answers depend on what came before: accounts set, failures made, sessions opened and
 * time passed, so the order of steps within a test counts. The number of password checks made by
 * the fake accounts shows whether a request was turned away before or after its password was
 * looked at.
 */
#include "console/console_access.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "mail/base64.h"
#include "testing/fake_clock.h"
#include "testing/fake_user_accounts.h"

namespace qv {
namespace {

using Kind = AccessDecision::Kind;

// The clients differ in the two things the rules look at: whether the address is this host's
// loopback, and whether the connection is encrypted. kRemotePlain is the one from which no
// password or session is accepted.
const ConsoleClient kLoopback{"127.0.0.1", false};
const ConsoleClient kRemotePlain{"192.0.2.50", false};
const ConsoleClient kRemoteTls{"192.0.2.50", true};

std::string Basic(const std::string& name, const std::string& password) {
  return "Basic " + Base64EncodeText(name + ":" + password);
}

class ConsoleAccessTest : public ::testing::Test {
 protected:
  // The clock, accounts, mutex and lines stand before `access`, which holds on to them or reaches
  // them through its line callback. Members are built in this order and destroyed in reverse, so
  // they outlive it.
  FakeClock clock;
  FakeUserAccounts accounts;
  std::mutex linesMutex;  // checks on several threads print at once
  std::vector<std::string> lines;  // guarded by linesMutex
  ConsoleAccess access{accounts, HostNames(),
                       [this](int, const std::string& line) {
                         std::lock_guard<std::mutex> hold(linesMutex);
                         lines.push_back(line);
                       },
                       clock};

  // Static because it runs while `access` is being initialized. With no extraNames and no
  // interface addresses, the names that pass are "localhost", loopback addresses, "[::1]" and
  // "storage7".
  static ConsoleHostNames HostNames() {
    ConsoleHostNames::Sources sources;
    sources.hostName = [] { return std::optional<std::string>("storage7"); };
    sources.isHostAddress = [](uint32_t) { return false; };
    return ConsoleHostNames(std::move(sources));
  }

  // The default host is this host's own name with a port, so a test that is not about the Host
  // header passes that check.
  static HttpRequest Get(const std::string& path, std::string host = "storage7:7402") {
    HttpRequest request;
    request.m_path = path;
    request.m_source.host = std::move(host);
    return request;
  }

  static HttpRequest SignInPost(const std::string& name, const std::string& password,
                                const std::string& next = "") {
    HttpRequest request = Get(kSignInPage);
    request.m_method = kMethodPost;
    request.m_params["user"] = name;
    request.m_params["password"] = password;
    // An empty `next` leaves the parameter out altogether, so a case with "" tests a form sent
    // without it.
    if (!next.empty()) request.m_params["next"] = next;
    return request;
  }

  // Whether a request changes something and whether a browser sent it are told to Judge by its
  // caller; a test can therefore combine them freely with any path.
  AccessDecision Judge(const ConsoleClient& client, const HttpRequest& request,
                       bool changes = false, bool browser = false) {
    return access.Judge(client, request, changes, browser);
  }

  // Signs in and gives the request header that carries the session.
  std::string SignedInCookie(const ConsoleClient& client) {
    // Needs the account admin with password s3cret, and a client that may send a password
    // (loopback or TLS); otherwise the expectation below fails and the cookie is of no use.
    const AccessDecision signedIn = Judge(client, SignInPost("admin", "s3cret"), true, true);
    EXPECT_EQ(signedIn.kind, Kind::kRedirect);
    // Keeps "name=token" and cuts at the first ';', since a browser sends back the pair without
    // attributes such as Path or HttpOnly.
    return signedIn.cookie.substr(0, signedIn.cookie.find(';'));
  }

  // Reads `lines` without taking linesMutex, so call it only when no other thread is judging.
  std::string AllLines() const {
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
  }
};

// No account is set here, so nobody can sign in and the client's address and Host header decide.
// Views pass from anywhere; a change needs both a loopback client and a name of this host, and TLS
// does not make up for a remote address.
TEST_F(ConsoleAccessTest, WithoutAccountsPagesAreOpenAndChangesOnlyLocal) {
  struct Case {
    const char* name;
    ConsoleClient client;
    bool changes;
    const char* host;
    Kind expected;
  } cases[] = {
      {"a view from elsewhere", kRemotePlain, false, "storage7", Kind::kAdmit},
      {"a change from elsewhere", kRemotePlain, true, "storage7", Kind::kRefuse},
      {"a change over TLS from elsewhere", kRemoteTls, true, "storage7", Kind::kRefuse},
      {"a change from this host", kLoopback, true, "localhost:7402", Kind::kAdmit},
      {"a change from this host under a rebinding name", kLoopback, true, "rebind.example",
       Kind::kRefuse},
      {"a view under a rebinding name", kLoopback, false, "rebind.example", Kind::kAdmit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessDecision decision = Judge(c.client, Get("snmp.cgi", c.host), c.changes);
    EXPECT_EQ(decision.kind, c.expected);
    if (decision.kind == Kind::kAdmit) {
      // Without accounts there is no signed-in name, so an admitted request runs under the fixed
      // kLocalUser.
      EXPECT_EQ(decision.user, kLocalUser);
    }
  }
  const AccessDecision remote = Judge(kRemotePlain, Get("snmp.cgi"), true);
  // The refusal has to tell the administrator how to create the first account, as that is the way
  // to allow changes from elsewhere.
  EXPECT_NE(remote.message.find("qvrlbnsvr -adduser NAME"), std::string::npos) << remote.message;
  const AccessDecision signIn = Judge(kLoopback, Get(kSignInPage), false, true);
  EXPECT_EQ(signIn.kind, Kind::kSignInForm);
  // The sign-in page is still answered, but without a form, because there is no account to sign in
  // to.
  EXPECT_FALSE(signIn.showForm);
}

TEST_F(ConsoleAccessTest, WithAnAccountEveryPageNeedsCredentials) {
  // One account is enough to close the pages, for loopback as well. A browser then gets the
  // sign-in page and a script a Basic challenge, except over plain HTTP from elsewhere, where a
  // challenge would invite the script to send its password unencrypted.
  accounts.Set("admin", "s3cret");
  struct Case {
    const char* name;
    ConsoleClient client;
    bool browser;
    Kind expected;
  } cases[] = {
      {"a browser on this host", kLoopback, true, Kind::kSignInForm},
      {"a script on this host", kLoopback, false, Kind::kAskBasic},
      {"a browser over TLS", kRemoteTls, true, Kind::kSignInForm},
      {"a script over TLS", kRemoteTls, false, Kind::kAskBasic},
      {"a browser over plain HTTP from elsewhere", kRemotePlain, true, Kind::kSignInForm},
      {"a script over plain HTTP from elsewhere", kRemotePlain, false, Kind::kRefuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessDecision decision = Judge(c.client, Get("email.cgi"), false, c.browser);
    EXPECT_EQ(decision.kind, c.expected);
    if (decision.kind == Kind::kSignInForm) {
      // The page asked for is carried along, so that signing in can lead back to it.
      EXPECT_EQ(decision.next, "email.cgi");
      // The form appears only where a password may be sent: over TLS or from this host. A remote
      // browser on plain HTTP gets the page without it.
      EXPECT_EQ(decision.showForm, c.client.encrypted || c.client.address == "127.0.0.1");
    }
  }
}

TEST_F(ConsoleAccessTest, BasicCredentials) {
  accounts.Set("admin", "s3cret");
  struct Case {
    const char* name;
    ConsoleClient client;
    std::string header;
    Kind expected;
    // 0 means the request was answered before any password check: the connection was not fit for a
    // password, the header could not be read, or the password was too long. An unknown user still
    // costs one check, just like a wrong password.
    int checks;  // password checks it makes
  } cases[] = {
      {"right, over TLS", kRemoteTls, Basic("admin", "s3cret"), Kind::kAdmit, 1},
      {"right, from this host", kLoopback, Basic("admin", "s3cret"), Kind::kAdmit, 1},
      {"right, over plain HTTP from elsewhere", kRemotePlain, Basic("admin", "s3cret"),
       Kind::kRefuse, 0},
      {"wrong password", kRemoteTls, Basic("admin", "guess"), Kind::kAskBasic, 1},
      {"no such user", kRemoteTls, Basic("root", "s3cret"), Kind::kAskBasic, 1},
      {"not base64", kRemoteTls, "Basic ***", Kind::kAskBasic, 0},
      {"no colon", kRemoteTls, "Basic " + Base64EncodeText("admin"), Kind::kAskBasic, 0},
      {"another scheme", kRemoteTls, "Bearer abc", Kind::kAskBasic, 0},
      {"a huge password", kRemoteTls, Basic("admin", std::string(5000, 'x')), Kind::kAskBasic, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    access.Sessions().CloseAllOf("admin");
    FakeUserAccounts fresh;
    fresh.Set("admin", "s3cret");
    ConsoleAccess judge(fresh, HostNames(), [](int, const std::string&) {}, clock);
    HttpRequest request = Get("controllers.cgi");
    request.m_authorization = c.header;
    const AccessDecision decision = judge.Judge(c.client, request, false, false);
    EXPECT_EQ(decision.kind, c.expected);
    EXPECT_EQ(fresh.Checks(), c.checks);
    if (decision.kind == Kind::kAdmit) {
      EXPECT_EQ(decision.user, "admin");
    }
  }
}

TEST_F(ConsoleAccessTest, AVerifiedBasicCredentialIsNotHashedAgainUntilThePasswordChanges) {
  accounts.Set("admin", "s3cret");
  HttpRequest request = Get("controllers.cgi");
  request.m_authorization = Basic("admin", "s3cret");
  EXPECT_EQ(Judge(kLoopback, request).kind, Kind::kAdmit);
  // The second identical request is admitted from memory, so the count stays at 1.
  EXPECT_EQ(Judge(kLoopback, request).kind, Kind::kAdmit);
  EXPECT_EQ(accounts.Checks(), 1);
  // Advancing by exactly the lifetime shows that the limit itself already counts as over.
  clock.Advance(ConsoleAccess::kVerifiedBasicLifetime);
  EXPECT_EQ(Judge(kLoopback, request).kind, Kind::kAdmit);
  EXPECT_EQ(accounts.Checks(), 2) << "checked again once the lifetime is over";
  accounts.Set("admin", "changed");
  // The clock has not moved since the last admission, so it is the changed password alone that
  // makes the remembered credential worthless.
  EXPECT_EQ(Judge(kLoopback, request).kind, Kind::kAskBasic);
}

TEST_F(ConsoleAccessTest, RepeatedFailuresMakeTheAddressWaitUncheckedThenLift) {
  accounts.Set("admin", "s3cret");
  // Uses up the allowed failures. The last of them still gets the form again; the wait shows from
  // the next request on.
  for (int i = 0; i < SignInThrottle::kFailuresBeforeWait; ++i) {
    EXPECT_EQ(Judge(kLoopback, SignInPost("admin", "guess" + std::to_string(i)), true).kind,
              Kind::kSignInForm);
  }
  const int checks = accounts.Checks();
  // Even the right password is answered with a wait, so the answer does not reveal whether a guess
  // made meanwhile was correct.
  const AccessDecision locked = Judge(kLoopback, SignInPost("admin", "s3cret"), true);
  EXPECT_EQ(locked.kind, Kind::kWait);
  EXPECT_EQ(locked.retryAfter, std::chrono::seconds(60));
  HttpRequest basic = Get("controllers.cgi");
  basic.m_authorization = Basic("admin", "s3cret");
  EXPECT_EQ(Judge(kLoopback, basic).kind, Kind::kWait) << "Basic waits too";
  EXPECT_EQ(accounts.Checks(), checks) << "nothing is checked while the address waits";
  EXPECT_EQ(Judge(kRemoteTls, basic).kind, Kind::kAdmit) << "another address is not slowed";

  // After exactly 60 seconds the address may try again.
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Judge(kLoopback, SignInPost("admin", "s3cret"), true).kind, Kind::kRedirect);
  // Five failures and one sign-in make 6 lines. The two requests answered with a wait wrote none,
  // and neither did the Basic request admitted from the other address.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Sign-in failed for user \"admin\", client 127.0.0.1\n");
  EXPECT_EQ(lines[4],
            "Sign-in failed for user \"admin\", client 127.0.0.1; further sign-ins from this "
            "address wait 60 s\n");
  EXPECT_EQ(lines[5], "User admin signed in, client 127.0.0.1\n");
  // Neither a wrong nor a right password may reach the log, since a wrong one is often a near miss
  // of the real one.
  EXPECT_EQ(AllLines().find("guess"), std::string::npos) << AllLines();
  EXPECT_EQ(AllLines().find("s3cret"), std::string::npos) << AllLines();
}

// Every failed sign-in counts, by form or by Basic credentials; checks
// skipped while the address waits and sign-ins that succeed do not.
TEST_F(ConsoleAccessTest, FailedSignInsAreCounted) {
  ServiceMetrics metrics(0);
  access.SetMetrics(&metrics);
  accounts.Set("admin", "s3cret");
  // One failure by form and one by Basic credentials give the expected 2; the two successful
  // requests that follow add nothing.
  Judge(kLoopback, SignInPost("admin", "guess"), true);
  HttpRequest basic = Get("metrics");
  basic.m_authorization = Basic("admin", "wrong");
  Judge(kLoopback, basic);
  Judge(kLoopback, SignInPost("admin", "s3cret"), true);
  basic.m_authorization = Basic("admin", "s3cret");
  Judge(kLoopback, basic);
  EXPECT_EQ(metrics.SignInFailures(), 2u);
}

// Checks beyond kChecksAtOnce are not queued (a queued connection would
// hold a slot of the console): they are answered at once, and count as no
// failure of their address.
TEST_F(ConsoleAccessTest, ACheckBeyondTheFewUnderWayIsAnsweredBusyAtOnce) {
  accounts.Set("admin", "s3cret");
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  // Runs inside each password check and holds it there until `release` is set, so that the checks
  // stay under way for as long as the test needs.
  accounts.duringVerify = [&] {
    std::unique_lock<std::mutex> hold(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
  };
  std::vector<std::thread> checking;
  for (int i = 0; i < ConsoleAccess::kChecksAtOnce; ++i) {
    checking.emplace_back([this, i] {
      Judge(ConsoleClient{"10.0.0." + std::to_string(i + 1), true}, SignInPost("admin", "x"), true);
    });
  }
  {
    std::unique_lock<std::mutex> hold(mutex);
    // Goes on only when every allowed check is really inside; otherwise the next request could
    // find a free place and be checked.
    changed.wait(hold, [&] { return inside == ConsoleAccess::kChecksAtOnce; });
  }
  // The password is right, so kBusy can come only from the limit and not from a failed check.
  const AccessDecision busy = Judge(kRemoteTls, SignInPost("admin", "s3cret"), true);
  EXPECT_EQ(busy.kind, Kind::kBusy);
  EXPECT_EQ(busy.retryAfter, std::chrono::seconds(1));
  {
    // Set under the mutex, so that no thread can miss the change between testing `release` and
    // going to sleep.
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
  }
  changed.notify_all();
  // The hook uses this function's locals by reference, so every thread must be done with it before
  // it is cleared and the locals go away.
  for (std::thread& thread : checking) thread.join();
  accounts.duringVerify = nullptr;
  // The count equals the threads' own checks, so the busy request never reached the accounts.
  EXPECT_EQ(accounts.Checks(), ConsoleAccess::kChecksAtOnce);
  // The places are free again once the checks finish, and the same request now succeeds.
  EXPECT_EQ(Judge(kRemoteTls, SignInPost("admin", "s3cret"), true).kind, Kind::kRedirect);
  EXPECT_EQ(AllLines().find("Sign-in failed for user \"admin\", client 192.0.2.50"),
            std::string::npos)
      << "the busy answer is no failure: " << AllLines();
}

TEST_F(ConsoleAccessTest, ANameSentIsShownSafelyInTheLine) {
  accounts.Set("admin", "s3cret");
  // Carriage return, line feed and escape each become '?', so a name cannot start a forged line of
  // its own or send control sequences to a terminal.
  Judge(kLoopback, SignInPost("ad\r\nError: min\x1b[2J", "x"), true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Sign-in failed for user \"ad??Error: min?[2J\", client 127.0.0.1\n");
}

TEST_F(ConsoleAccessTest, SignInSetsASessionCookieThatOpensThePages) {
  accounts.Set("admin", "s3cret");
  for (const ConsoleClient& client : {kLoopback, kRemoteTls}) {
    SCOPED_TRACE(client.address + (client.encrypted ? " over TLS" : ""));
    const AccessDecision signedIn =
        Judge(client, SignInPost("admin", "s3cret", "email.cgi"), true, true);
    ASSERT_EQ(signedIn.kind, Kind::kRedirect);
    EXPECT_EQ(signedIn.location, "email.cgi");
    const std::string& cookie = signedIn.cookie;
    EXPECT_EQ(cookie.rfind("qvrlbnsvr_session=", 0), 0u) << cookie;
    // "qvrlbnsvr_session=" is 18 characters long; the token runs from there to the first ';'.
    const std::string token = cookie.substr(18, cookie.find(';') - 18);
    EXPECT_EQ(token.size(), 64u);
    // Secure is set only over TLS: a browser does not store or return such a cookie on an ordinary
    // plain HTTP connection. HttpOnly keeps it from scripts, and SameSite=Strict from requests
    // started by other sites.
    EXPECT_EQ(cookie.substr(cookie.find(';')),
              std::string("; Path=/; HttpOnly; SameSite=Strict") +
                  (client.encrypted ? "; Secure" : ""));

    HttpRequest page = Get("snmp.cgi");
    // Another cookie stands in front, so the session must be found by name and not by position.
    page.m_cookie = "theme=dark; qvrlbnsvr_session=" + token;
    // Judged as a change, which needs both the session and the Host header storage7 that Get fills
    // in.
    const AccessDecision admitted = Judge(client, page, true, true);
    EXPECT_EQ(admitted.kind, Kind::kAdmit);
    EXPECT_EQ(admitted.user, "admin");
  }
}

TEST_F(ConsoleAccessTest, SignInTakesNoPasswordOverPlainHttpFromElsewhere) {
  accounts.Set("admin", "s3cret");
  access.SetHttpsPort(7403);
  const AccessDecision form = Judge(kRemotePlain, SignInPost("admin", "s3cret"), true, true);
  EXPECT_EQ(form.kind, Kind::kSignInForm);
  EXPECT_FALSE(form.showForm);
  // The hint takes the host the browser used, "storage7:7402", and puts the HTTPS port in place of
  // its own.
  EXPECT_NE(form.message.find("Sign in at https://storage7:7403/ instead."), std::string::npos)
      << form.message;
  // With port 0 there is no HTTPS address to point to, so the message names the setting that
  // switched it off.
  access.SetHttpsPort(0);
  EXPECT_NE(Judge(kRemotePlain, SignInPost("admin", "s3cret"), true, true)
                .message.find("switched off (consolehttpsport 0)"),
            std::string::npos);
  // Both passwords were right, yet neither was checked.
  EXPECT_EQ(accounts.Checks(), 0);
  // Nor a session opened elsewhere.
  HttpRequest page = Get("snmp.cgi");
  // The session is opened over TLS and then sent over plain HTTP, where it does not count. It
  // still admits over TLS afterwards, so the refused request did not end it.
  page.m_cookie = SignedInCookie(kRemoteTls);
  EXPECT_EQ(Judge(kRemotePlain, page, false, true).kind, Kind::kSignInForm);
  EXPECT_EQ(Judge(kRemoteTls, page, false, true).kind, Kind::kAdmit);
}

TEST_F(ConsoleAccessTest, SessionsEndBySignOutPasswordChangeOrDeletion) {
  accounts.Set("admin", "s3cret");
  HttpRequest page = Get("controllers.cgi");

  page.m_cookie = SignedInCookie(kLoopback);
  HttpRequest signOut = Get(kSignOutPage);
  signOut.m_cookie = page.m_cookie;
  const AccessDecision out = Judge(kLoopback, signOut, false, true);
  EXPECT_EQ(out.kind, Kind::kSignInForm);
  // An empty value with Max-Age=0 makes the browser delete its cookie. The attributes repeat those
  // of a plain HTTP sign-in, so there is no Secure.
  EXPECT_EQ(out.cookie, "qvrlbnsvr_session=; Max-Age=0; Path=/; HttpOnly; SameSite=Strict");
  // The old cookie is sent once more: the session must be gone on the server too, not just in the
  // browser.
  EXPECT_EQ(Judge(kLoopback, page, false, true).kind, Kind::kSignInForm);

  page.m_cookie = SignedInCookie(kLoopback);
  accounts.Set("admin", "s3cret");  // the same password set again is a change too
  EXPECT_EQ(Judge(kLoopback, page, false, true).kind, Kind::kSignInForm);

  page.m_cookie = SignedInCookie(kLoopback);
  // A second account must remain. If admin were the last one, the console would be without
  // accounts and the view would be admitted as open to everybody.
  accounts.Set("ops", "other");
  accounts.Remove("admin");
  EXPECT_EQ(Judge(kLoopback, page, false, true).kind, Kind::kSignInForm);
}

TEST_F(ConsoleAccessTest, SignInAndChangesNeedAHostOfThisHost) {
  accounts.Set("admin", "s3cret");
  // The session is valid and the client is on loopback, so the foreign Host header is all that can
  // make the change fail.
  HttpRequest page = Get("snmp.cgi", "rebind.example:7402");
  page.m_cookie = SignedInCookie(kLoopback);
  EXPECT_EQ(Judge(kLoopback, page, false, true).kind, Kind::kAdmit) << "a view passes";
  const AccessDecision change = Judge(kLoopback, page, true, true);
  EXPECT_EQ(change.kind, Kind::kRefuse);
  EXPECT_NE(change.message.find("rebind.example"), std::string::npos);

  HttpRequest signIn = SignInPost("admin", "s3cret");
  // Replaces the host that SignInPost filled in; the right password does not help under a foreign
  // name.
  signIn.m_source.host = "rebind.example:7402";
  EXPECT_EQ(Judge(kLoopback, signIn, true, true).kind, Kind::kRefuse);
}

TEST_F(ConsoleAccessTest, OnlyAPageNameIsTakenAsWhereToGoAfterSigningIn) {
  accounts.Set("admin", "s3cret");
  // Only a plain page name is followed; anything with a scheme, a path or a query falls back to
  // controllers.cgi, so a prepared link cannot send the user to another site or trigger an action.
  // signout.cgi falls back too, as it would end the session just opened.
  struct Case {
    const char* next;
    const char* location;
  } cases[] = {
      {"email.cgi", "email.cgi"},         {"", "controllers.cgi"},
      {"//evil.example/x.cgi", "controllers.cgi"}, {"http://evil.example/", "controllers.cgi"},
      {"snmp.cgi?func=TestTrap", "controllers.cgi"}, {"signout.cgi", "controllers.cgi"},
      {"a/b.cgi", "controllers.cgi"},     {"index.htm", "controllers.cgi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(Judge(kLoopback, SignInPost("admin", "s3cret", c.next), true, true).location,
              c.location);
  }
}

TEST(ConsoleCredentialsTest, CookiesAndBasicHeadersAreRead) {
  EXPECT_EQ(FindCookie("a=1; qvrlbnsvr_session=abc; b=2", "qvrlbnsvr_session"), "abc");
  EXPECT_EQ(FindCookie("qvrlbnsvr_session=abc", "qvrlbnsvr_session"), "abc");
  // The whole cookie name must match, not just its end.
  EXPECT_EQ(FindCookie("xqvrlbnsvr_session=abc", "qvrlbnsvr_session"), std::nullopt);
  EXPECT_EQ(FindCookie("", "qvrlbnsvr_session"), std::nullopt);
  // The scheme is read in any letter case, and the text is split at the first colon: "admin:pa:ss"
  // gives user "admin" and password "pa:ss".
  const auto basic = ParseBasicCredentials("basic " + Base64EncodeText("admin:pa:ss"));
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->first, "admin");
  EXPECT_EQ(basic->second, "pa:ss");
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.9.9.9"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress(""));
}

}  // namespace
}  // namespace qv
