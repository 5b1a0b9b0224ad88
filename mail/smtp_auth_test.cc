/*
 * Runs the four AUTH exchanges against scripted server replies and checks the result code, mostly
 * together with the exact bytes sent. Exchange ties a connection to its script, Line builds the
 * base64 lines expected from the client, and DigestServer computes both sides of a DIGEST-MD5
 * exchange. A given client nonce makes the DIGEST-MD5 bytes repeatable; where the nonce is random,
 * only its length and its difference from other values are checked.
 */
#include "mail/smtp_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "mail/base64.h"
#include "mail/digest_md5.h"
#include "mail/md5_digest.h"
#include "mail/scripted_transport.h"
#include "mail/smtp_result.h"

namespace qv {
namespace {

// The default server name gives the digest-uri smtp/mx.test, which DigestServer's uri must match.
// Each copy stops one byte short of the field, so a long argument is cut and the last byte is left
// alone.
SmtpSettings Settings(const char* login, const char* password, const char* server = "mx.test") {
  SmtpSettings settings;
  std::strncpy(settings.szLoginName, login, sizeof settings.szLoginName - 1);
  std::strncpy(settings.szPassword, password, sizeof settings.szPassword - 1);
  std::strncpy(settings.szSMTPServer, server, sizeof settings.szSMTPServer - 1);
  return settings;
}

// The connection owns the transport; `server` only looks into it and is valid as long as the
// connection lives. `server` must stay declared first: members are initialized in that order, and
// owned.get() has to run before the pointer is moved away.
struct Exchange {
  ScriptedTransport* server;
  SmtpConnection connection;

  explicit Exchange(std::vector<std::string> replies)
      : Exchange(std::make_unique<ScriptedTransport>(std::move(replies))) {}
  explicit Exchange(std::unique_ptr<ScriptedTransport> owned)
      : server(owned.get()), connection(std::move(owned)) {}
};

std::string Line(std::string_view bytes) { return Base64EncodeText(bytes) + "\r\n"; }

// Each row ends at a different step, and the sent text must end there too: after a 535 to the
// name, for example, no password line may follow.
TEST(AuthLoginTest, SendsNameAndPasswordEachAfterAPrompt) {
  const struct {
    std::vector<std::string> replies;
    int result;
    std::string sent;
  } cases[] = {
      {{"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 2.7.0 ok\r\n"},
       kSmtpOk,
       "AUTH LOGIN\r\n" + Line("alice") + Line("s3cret")},
      {{"504 no\r\n"}, kSmtpAuthNotStarted, "AUTH LOGIN\r\n"},
      {{"334 VXNlcm5hbWU6\r\n", "535 no such user\r\n"},
       kSmtpAuthUserRefused,
       "AUTH LOGIN\r\n" + Line("alice")},
      {{"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 failed\r\n"},
       kSmtpAuthFailed,
       "AUTH LOGIN\r\n" + Line("alice") + Line("s3cret")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Exchange e(c.replies);
    EXPECT_EQ(AuthLogin(e.connection, Settings("alice", "s3cret")), c.result);
    EXPECT_EQ(e.server->Sent(), c.sent);
  }
}

// A fixed challenge, name and password with a known answer, so this checks the digest itself and
// not only the order of the steps.
TEST(AuthCramMd5Test, AnswersTheRfc2195Example) {
  Exchange e({"334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n", "235 ok\r\n"});
  EXPECT_EQ(AuthCramMd5(e.connection, Settings("tim", "tanstaaftanstaaf")), kSmtpOk);
  EXPECT_EQ(e.server->Sent(),
            "AUTH CRAM-MD5\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n");
}

// The first three rows stop before an answer is sent: a refused command, an empty challenge and
// one that is not base64. The last challenge decodes, so the 535 refuses the answer and the code
// changes to kSmtpAuthFailed.
TEST(AuthCramMd5Test, RefusesUnusableChallengesAndReportsARefusal) {
  const struct {
    std::vector<std::string> replies;
    int result;
  } cases[] = {
      {{"535 no\r\n"}, kSmtpAuthNotStarted},
      {{"334 \r\n"}, kSmtpAuthNotStarted},
      {{"334 !!!!\r\n"}, kSmtpAuthNotStarted},
      {{"334 PDE+\r\n", "535 5.7.8 failed\r\n"}, kSmtpAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies[0]);
    Exchange e(c.replies);
    EXPECT_EQ(AuthCramMd5(e.connection, Settings("tim", "pw")), c.result);
  }
}

// One scripted reply is enough, since the credentials travel in the command and no 334 comes
// between. The base64 text stands for the five bytes L NUL L NUL P.
TEST(AuthPlainTest, SendsBothIdentitiesAndThePasswordInTheCommand) {
  Exchange e({"235 ok\r\n"});
  EXPECT_EQ(AuthPlain(e.connection, Settings("L", "P")), kSmtpOk);
  EXPECT_EQ(e.server->Sent(), "AUTH PLAIN TABMAFA=\r\n");
  Exchange refused({"535 5.7.8 failed\r\n"});
  EXPECT_EQ(AuthPlain(refused.connection, Settings("L", "P")), kSmtpAuthFailed);
}

// A DIGEST-MD5 server for one exchange: its challenge, and its rspauth
// computed as a real server would.
struct DigestServer {
  // The tests fill the first three fields by position, so their order matters. The defaults below
  // agree with Settings("chris", "secret") and its default server.
  std::string challenge;
  std::string realm;
  std::string nonce;
  std::string login = "chris";
  std::string password = "secret";
  std::string uri = "smtp/mx.test";

  // `side` picks the client's response or the server's rspauth. The digest functions are the
  // client's own, so a match shows that the client fed them the right realm, nonce, count and uri.
  std::string Proof(const std::string& cnonce, DigestSide side) const {
    Md5Digest md5;
    unsigned char secret[16];
    std::memcpy(secret, md5.Digest(login + ":" + realm + ":" + password), 16);
    char value[33];
    DigestMd5Response(value, secret, nonce, 1, cnonce, "auth", nullptr, uri, side);
    return value;
  }

  // Must repeat the client's field order, quoting and commas byte for byte, because the line is
  // compared in base64. Nothing is escaped here, so the values must hold no quotes.
  std::string ResponseLine(const std::string& cnonce) const {
    return "username=\"" + login + "\",realm=\"" + realm + "\",nonce=\"" + nonce +
           "\",cnonce=\"" + cnonce +
           "\",nc=00000001,qop=auth,cipher=\"rc4\",charset=utf-8,digest-uri=\"" + uri +
           "\",response=" + Proof(cnonce, DigestSide::kClient);
  }
};

TEST(AuthDigestMd5Test, RunsTheWholeExchangeWithExactBytes) {
  const struct {
    const char* challenge;
    const char* realm;
    const char* nonce;
  } cases[] = {
      {"realm=\"mx.test\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8",
       "mx.test", "OA6MG9tEQGm2hh"},
      // the nonce last, and unquoted tokens
      {"qop=auth,algorithm=md5-sess,realm=mx.test,nonce=\"XYZ\"", "mx.test", "XYZ"},
      // no realm: an empty one in the secret and the line
      {"nonce=\"N1\",qop=\"auth\",algorithm=md5-sess", "", "N1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    DigestServer server{c.challenge, c.realm, c.nonce};
    std::string cnonce = "c0ffee42";
    // The proof goes out without quotes, so the client has to accept a bare token here as well.
    std::string rspauth = "rspauth=" + server.Proof(cnonce, DigestSide::kServer);
    Exchange e({"334 " + Base64EncodeText(c.challenge) + "\r\n",
                "334 " + Base64EncodeText(rspauth) + "\r\n", "235 2.7.0 ok\r\n"});
    // The sent text has three parts: the command, the response line, and the lone line end that
    // follows a correct rspauth.
    EXPECT_EQ(AuthDigestMd5(e.connection, Settings("chris", "secret"), cnonce), kSmtpOk);
    EXPECT_EQ(e.server->Sent(),
              "AUTH DIGEST-MD5\r\n" + Line(server.ResponseLine(cnonce)) + "\r\n");
  }
}

// The response line is still sent, as the proof arrives only after it; what must be absent is the
// empty line. The challenge field stays empty because the script spells the challenge out itself.
TEST(AuthDigestMd5Test, AWrongRspauthFailsWithoutTheEmptyLine) {
  DigestServer server{"", "r", "n"};
  Exchange e({"334 " + Base64EncodeText("realm=\"r\",nonce=\"n\"") + "\r\n",
              "334 " + Base64EncodeText("rspauth=00000000000000000000000000000000") + "\r\n"});
  EXPECT_EQ(AuthDigestMd5(e.connection, Settings("chris", "secret"), "cn"), kSmtpAuthFailed);
  EXPECT_EQ(e.server->Sent(), "AUTH DIGEST-MD5\r\n" + Line(server.ResponseLine("cn")));
}

// An empty challenge gives kSmtpAuthFailed here, where CRAM-MD5 gives kSmtpAuthNotStarted. In the
// last row the client does answer, and the 535 arrives where the rspauth is expected.
TEST(AuthDigestMd5Test, FailuresGiveTheirCodes) {
  const struct {
    std::vector<std::string> replies;
    int result;
  } cases[] = {
      {{"504 unknown\r\n"}, kSmtpAuthNotStarted},
      {{"334 \r\n"}, kSmtpAuthFailed},
      {{"334 " + Base64EncodeText("nonce=\"n\"") + "\r\n", "535 no\r\n"}, kSmtpAuthFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replies[0]);
    Exchange e(c.replies);
    EXPECT_EQ(AuthDigestMd5(e.connection, Settings("chris", "secret"), "cn"), c.result);
  }
}

// The client nonce of a sent response line.
std::string SentCnonce(const std::string& sent) {
  // Skips the command line: "AUTH DIGEST-MD5" has 15 characters, so its line end is found at 15
  // and the response starts at 17. The next line end closes the response.
  size_t start = sent.find("\r\n") + 2;
  std::optional<std::string> line =
      Base64DecodeText(sent.substr(start, sent.find("\r\n", start) - start), 1024);
  std::string cnonce;
  if (line) ExtractQuotedField(*line, "cnonce", &cnonce);
  return cnonce;
}

// 16 random bytes in hexadecimal make the 32 characters. The 535 ends each exchange right after
// the response line, which is all that SentCnonce needs.
TEST(AuthDigestMd5Test, TheClientNonceIsFreshAndNotTheServers) {
  std::string challenge = "334 " + Base64EncodeText("realm=\"r\",nonce=\"servernonce\"") + "\r\n";
  Exchange first({challenge, "535 no\r\n"});
  Exchange second({challenge, "535 no\r\n"});
  AuthDigestMd5(first.connection, Settings("chris", "secret"));
  AuthDigestMd5(second.connection, Settings("chris", "secret"));
  std::string a = SentCnonce(first.server->Sent());
  std::string b = SentCnonce(second.server->Sent());
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, "servernonce");
  EXPECT_NE(a, b);
}

// Reads the sent line back with ExtractQuotedField, which must give the name whole again. An
// unescaped quote would end the value early.
TEST(AuthDigestMd5Test, QuotesInTheLoginNameAreEscaped) {
  std::string challenge = "334 " + Base64EncodeText("realm=\"r\",nonce=\"n\"") + "\r\n";
  Exchange e({challenge, "535 no\r\n"});
  AuthDigestMd5(e.connection, Settings("a\"b", "pw"), "cn");
  const std::string& sent = e.server->Sent();
  size_t start = sent.find("\r\n") + 2;
  std::optional<std::string> line =
      Base64DecodeText(sent.substr(start, sent.find("\r\n", start) - start), 1024);
  ASSERT_TRUE(line);
  std::string user;
  ASSERT_EQ(ExtractQuotedField(*line, "username", &user), 0);
  EXPECT_EQ(user, "a\"b");
}

}  // namespace
}  // namespace qv
