/*
 * Checks request parsing, parameter splitting, header lookup and URL decoding, mostly through
 * tables of inputs and expected results. The ParseCases table is run twice: once on whole texts
 * and once on every prefix, which imitates a connection whose bytes trickle in. Tests that parse
 * several texts with one HttpRequest check what passes from one request to the next: m_host and
 * the blank skipping after a POST carry over, while m_accept, m_keepAlive and m_source are set
 * afresh by each GET or POST. Those tests call Reset where old parameters would otherwise stay in
 * m_params.
 */
#include "web/http_request.h"

#include <gtest/gtest.h>

// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <string>

namespace qv {
namespace {

using Params = std::map<std::string, std::string>;

// One text with its expected outcome. The fields after result matter only for a Complete case, and
// for kMethodOther only method is compared, so Malformed rows can leave them at their defaults.
struct ParseCase {
  const char* name;
  std::string text;
  ParseResult result;
  int32_t method = kMethodGet;
  std::string path;
  bool keepAlive = false;
  std::string host;
  Params params;
  // The shortest prefix that is already Complete (or Malformed); 0 means the
  // whole text. Every shorter prefix must be NeedMore.
  std::size_t decidedAt = 0;
};

// The smallest complete GET, without any header; later tests send it as a second request to see
// which values survive.
const std::string kLine = "GET / HTTP/1.0\r\n\r\n";

// Rows with a decidedAt are settled before their text ends. An unknown method is decided at its
// first space, so "HEAD " gives 5 and "\r\nGET " gives 6, the CRLF counting as part of the method.
// A POST without a usable Content-Length is refused at the end of its header block, before its
// body is looked at. An uncounted CRLF after a body is not waited for either, so that row is
// decided at the last counted byte.
std::vector<ParseCase> ParseCases() {
  return {
      {"plain get", kLine, ParseResult::Complete, kMethodGet, "/"},
      {"query string", "GET /a?x=1&y=%20&z HTTP/1.0\r\n\r\n", ParseResult::Complete, kMethodGet,
       "/a", false, "", {{"x", "1"}, {"y", " "}}},
      {"angle brackets dropped", "GET /%3Cb%3Ex.htm HTTP/1.0\r\n\r\n", ParseResult::Complete,
       kMethodGet, "/bx.htm"},
      {"bad escape drops percent", "GET /a%zz HTTP/1.0\r\n\r\n", ParseResult::Complete,
       kMethodGet, "/azz"},
      {"plus is space", "GET /a+b HTTP/1.0\r\n\r\n", ParseResult::Complete, kMethodGet, "/a b"},
      {"escaped plus", "GET /a%2Bb HTTP/1.0\r\n\r\n", ParseResult::Complete, kMethodGet, "/a+b"},
      {"value keeps later equals", "GET /p?a=1=2 HTTP/1.0\r\n\r\n", ParseResult::Complete,
       kMethodGet, "/p", false, "", {{"a", "1=2"}}},
      {"last value wins", "GET /p?a=1&a=2&&b= HTTP/1.0\r\n\r\n", ParseResult::Complete,
       kMethodGet, "/p", false, "", {{"a", "2"}, {"b", ""}}},
      {"decoded parameter names", "GET /p?a%5Fb=x+y HTTP/1.0\r\n\r\n", ParseResult::Complete,
       kMethodGet, "/p", false, "", {{"a_b", "x y"}}},
      {"host header", "GET / HTTP/1.0\r\nHost: srv01:7402\r\n\r\n", ParseResult::Complete,
       kMethodGet, "/", false, "srv01:7402"},
      {"host value not trimmed", "GET / HTTP/1.0\r\nHost:  a \r\n\r\n", ParseResult::Complete,
       kMethodGet, "/", false, " a "},
      {"lower-case host name not found", "GET / HTTP/1.0\r\nhost: a\r\n\r\n",
       ParseResult::Complete, kMethodGet, "/", false, ""},
      {"connection keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       ParseResult::Complete, kMethodGet, "/", true},
      {"lower-case keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       ParseResult::Complete, kMethodGet, "/", false},
      {"keep-alive header", "GET / HTTP/1.0\r\nKeep-Alive: 300\r\n\r\n", ParseResult::Complete,
       kMethodGet, "/", true},
      {"no protocol version", "GET /\r\n\r\n", ParseResult::Malformed},
      {"no version, space in a header", "GET /\r\nHost: a b\r\n\r\n", ParseResult::Malformed},
      {"post form body",
       "POST /snmp.cgi HTTP/1.0\r\nHost: h\r\nContent-Length: 13\r\n\r\nfunc=SetSnmp&",
       ParseResult::Complete, kMethodPost, "/snmp.cgi", false, "h", {{"func", "SetSnmp"}}},
      {"body replaces query value",
       "POST /e.cgi?a=q&b=q HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b", ParseResult::Complete,
       kMethodPost, "/e.cgi", false, "", {{"a", "b"}, {"b", "q"}}},
      {"uncounted CRLF after the body",
       "POST /e.cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1\r\n", ParseResult::Complete,
       kMethodPost, "/e.cgi", false, "", {{"a", "1"}},
       std::string("POST /e.cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\na=1").size()},
      {"counted blanks at the end of the body",
       "POST /e.cgi HTTP/1.0\r\nContent-Length: 5\r\n\r\na=1\r\n", ParseResult::Malformed},
      {"a counted space at the end of the body",
       "POST /e.cgi HTTP/1.0\r\nContent-Length: 4\r\n\r\na=1 ", ParseResult::Malformed},
      {"empty body", "POST /e.cgi HTTP/1.0\r\nContent-Length: 0\r\n\r\n", ParseResult::Complete,
       kMethodPost, "/e.cgi"},
      {"length not a number", "POST /e.cgi HTTP/1.0\r\nContent-Length: x\r\n\r\n",
       ParseResult::Complete, kMethodPost, "/e.cgi"},
      {"post keep-alive", "POST /e HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nz",
       ParseResult::Complete, kMethodPost, "/e", true},
      {"post without length", "POST /e.cgi HTTP/1.0\r\nHost: h\r\n\r\na=1", ParseResult::Malformed,
       kMethodGet, "", false, "", {},
       std::string("POST /e.cgi HTTP/1.0\r\nHost: h\r\n\r\n").size()},
      {"length without space", "POST /e.cgi HTTP/1.0\r\nContent-Length:3\r\n\r\na=1",
       ParseResult::Malformed, kMethodGet, "", false, "", {},
       std::string("POST /e.cgi HTTP/1.0\r\nContent-Length:3\r\n\r\n").size()},
      {"negative length", "POST /e HTTP/1.0\r\nContent-Length: -2\r\n\r\n", ParseResult::Malformed},
      {"post without version", "POST /e\r\nContent-Length: 0\r\n\r\n", ParseResult::Malformed},
      {"lower-case get", "get / HTTP/1.0\r\n\r\n", ParseResult::Complete, kMethodOther, "",
       false, "", {}, 4},
      {"head", "HEAD / HTTP/1.0\r\n\r\n", ParseResult::Complete, kMethodOther, "", false, "", {},
       5},
      {"delete", "DELETE /x HTTP/1.0\r\n\r\n", ParseResult::Complete, kMethodOther, "", false, "",
       {}, 7},
      {"CRLF before get", "\r\nGET / HTTP/1.0\r\n\r\n", ParseResult::Complete, kMethodOther, "",
       false, "", {}, 6},
  };
}

void ExpectFields(const ParseCase& c, const HttpRequest& request) {
  EXPECT_EQ(request.m_method, c.method);
  // Parse writes no path, host or parameters for such a method, so there is nothing more to
  // compare.
  if (c.method == kMethodOther) return;
  EXPECT_EQ(request.m_path, c.path);
  EXPECT_EQ(request.m_keepAlive, c.keepAlive);
  EXPECT_EQ(request.m_host, c.host);
  EXPECT_EQ(request.m_params, c.params);
}

TEST(HttpRequestParse, WholeRequests) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    // A new object per case: m_host, m_params and m_afterBody of one case would otherwise show up
    // in the next.
    HttpRequest request;
    EXPECT_EQ(request.Parse(c.text), c.result);
    if (c.result == ParseResult::Complete) ExpectFields(c, request);
  }
}

// Every prefix short of the deciding byte needs more; from there on every
// prefix gives the case's result (as the receive loop re-parses each time).
TEST(HttpRequestParse, EveryPrefix) {
  for (const ParseCase& c : ParseCases()) {
    // Turns the 0 default into the full length, meaning that only the last byte decides the case.
    std::size_t decided = c.decidedAt != 0 ? c.decidedAt : c.text.size();
    // Runs from the empty prefix, which has no space and so needs more, up to and including the
    // whole text.
    for (std::size_t length = 0; length <= c.text.size(); ++length) {
      SCOPED_TRACE(std::string(c.name) + ", prefix " + std::to_string(length));
      // Each prefix gets its own object, so a result depends on that prefix alone and not on a
      // POST completed by a shorter one.
      HttpRequest request;
      ParseResult result = request.Parse(std::string_view(c.text).substr(0, length));
      if (length < decided) {
        EXPECT_EQ(result, ParseResult::NeedMore);
        continue;
      }
      EXPECT_EQ(result, c.result);
      // Fields are compared for the whole text only; a shorter prefix that is already decided is
      // checked just for its result.
      if (length == c.text.size() && result == ParseResult::Complete) ExpectFields(c, request);
    }
  }
}

// What one Complete parse takes from the front of the text; the rest is the
// start of the next request.
TEST(HttpRequestParse, LengthTakenFromTheText) {
  const std::string get = "GET /first HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /e HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1";
  // The four counted body bytes spell "GET ", so a parser that stopped at the blank line would
  // take them for the start of the next request.
  const std::string getWithBody = "GET /g HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET ";
  // length is the expected Length(), the offset at which the next request begins. For "post,
  // blanks, bytes" it is the POST plus 3: the space, CR and LF are taken and the "b" is left. A
  // GET's negative Content-Length counts as 0, so the "ab" behind that header block is left as
  // well.
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
    std::string path;
  } cases[] = {
      {"get alone", get, get.size(), "/first"},
      {"get then a second get", get + "GET /b HTTP/1.1\r\n\r\n", get.size(), "/first"},
      {"get then part of a request", get + "GET /b HT", get.size(), "/first"},
      {"get then stray bytes", get + "POST body\r\n\r\n", get.size(), "/first"},
      {"post body exactly", post, post.size(), "/e"},
      {"post then a get", post + get, post.size(), "/e"},
      {"post, its CRLF, then a get", post + "\r\n" + get, post.size() + 2, "/e"},
      {"post then bytes beyond its body", post + "b", post.size(), "/e"},
      {"post, blanks, bytes", post + " \r\nb", post.size() + 3, "/e"},
      {"get with a counted body", getWithBody + get, getWithBody.size(), "/g"},
      {"get with a negative length", "GET / HTTP/1.1\r\nContent-Length: -3\r\n\r\nab",
       std::string("GET / HTTP/1.1\r\nContent-Length: -3\r\n\r\n").size(), "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    // Stops the test on failure, since Length() and m_path describe the last Complete request
    // only.
    ASSERT_EQ(request.Parse(c.text), ParseResult::Complete);
    EXPECT_EQ(request.Length(), c.length);
    EXPECT_EQ(request.m_path, c.path);
  }
}

TEST(HttpRequestParse, GetWaitsForTheBodyItCounts) {
  const std::string head = "GET /g HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  HttpRequest request;
  // Three of four counted bytes are there. The second call passes the text from its beginning
  // again, as Parse keeps no partial input.
  EXPECT_EQ(request.Parse(head + "abc"), ParseResult::NeedMore);
  EXPECT_EQ(request.Parse(head + "abcd"), ParseResult::Complete);
}

// Headers of the next request in the buffer are not this one's.
TEST(HttpRequestParse, HeadersOfTheFollowingRequestDoNotCount) {
  HttpRequest request;
  // Both requests arrive in one text. The first has no headers, so any value found here would have
  // leaked in from the second.
  ASSERT_EQ(request.Parse("GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n"
                          "Connection: Keep-Alive\r\nHost: b\r\n\r\n"),
            ParseResult::Complete);
  EXPECT_EQ(request.m_path, "/a");
  EXPECT_FALSE(request.m_keepAlive);
  EXPECT_EQ(request.m_host, "");
  EXPECT_EQ(request.m_source.host, std::nullopt);
}

// A POST's uncounted CRLF may arrive after the body was answered; it leads
// the next request's text and is passed over. Without a POST before it, a
// leading CRLF still makes the method unknown.
TEST(HttpRequestParse, BlanksLeadingTheTextAfterAPostArePassedOver) {
  const std::string get = "GET /b HTTP/1.1\r\n\r\n";
  HttpRequest request;
  ASSERT_EQ(request.Parse("POST /e HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1"),
            ParseResult::Complete);
  // Clears the parameters but not m_afterBody, which the following calls rely on.
  request.Reset();
  // A text of nothing but blanks asks for more and leaves the object still expecting them, so the
  // same blanks may come again with more bytes behind them.
  EXPECT_EQ(request.Parse("\r"), ParseResult::NeedMore);
  EXPECT_EQ(request.Parse("\r\n"), ParseResult::NeedMore);
  ASSERT_EQ(request.Parse("\r\n" + get), ParseResult::Complete);
  EXPECT_EQ(request.m_method, kMethodGet);
  EXPECT_EQ(request.m_path, "/b");
  // The two skipped blanks are part of the length; otherwise the caller would cut the text two
  // bytes early.
  EXPECT_EQ(request.Length(), get.size() + 2);

  // The request before this one was a GET, so blanks are no longer skipped and "\r\nGET" is read
  // as the method.
  ASSERT_EQ(request.Parse("\r\n" + get), ParseResult::Complete);
  EXPECT_EQ(request.m_method, kMethodOther);
}

TEST(HttpRequestParse, OtherMethodTakesTheWholeText) {
  HttpRequest request;
  // The GET behind the PUT is swallowed with it: without known framing there is no place to cut.
  ASSERT_EQ(request.Parse("PUT /x HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n"),
            ParseResult::Complete);
  EXPECT_EQ(request.Length(), std::string("PUT /x HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n").size());
}

TEST(HttpRequestParse, OtherMethodWritesOnlyTheMethod) {
  HttpRequest request;
  ASSERT_EQ(request.Parse("GET /x?a=1 HTTP/1.0\r\nHost: h\r\nKeep-Alive: 1\r\n\r\n"),
            ParseResult::Complete);
  // No Reset in between, and path, host and keep-alive still show the GET's values. A caller must
  // therefore look at m_method before it trusts the other fields.
  ASSERT_EQ(request.Parse("PUT /y HTTP/1.0\r\n\r\n"), ParseResult::Complete);
  EXPECT_EQ(request.m_method, kMethodOther);
  EXPECT_EQ(request.m_path, "/x");
  EXPECT_TRUE(request.m_keepAlive);
  EXPECT_EQ(request.m_host, "h");
}

TEST(HttpRequestParse, MissingHostKeepsTheEarlierValueAcceptDoesNot) {
  HttpRequest request;
  ASSERT_EQ(request.Parse("GET / HTTP/1.0\r\nHost: a:1\r\nAccept: text/html\r\n\r\n"),
            ParseResult::Complete);
  EXPECT_EQ(request.m_accept, "text/html");
  request.Reset();
  // Neither header is present now. m_host keeps "a:1" because a miss leaves it untouched, while
  // m_accept is cleared on a miss.
  ASSERT_EQ(request.Parse(kLine), ParseResult::Complete);
  EXPECT_EQ(request.m_host, "a:1");
  EXPECT_EQ(request.m_accept, "");
}

TEST(HttpRequestParse, ResetEmptiesParametersOnly) {
  HttpRequest request;
  ASSERT_EQ(request.Parse("GET /x?a=1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"),
            ParseResult::Complete);
  // Path and keep-alive stay readable after Reset; they change when the next GET or POST
  // completes.
  request.Reset();
  EXPECT_TRUE(request.m_params.empty());
  EXPECT_EQ(request.m_path, "/x");
  EXPECT_TRUE(request.m_keepAlive);
}

TEST(HttpRequestParse, KeepAliveIsRecomputedForEveryRequest) {
  HttpRequest request;
  ASSERT_EQ(request.Parse("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"),
            ParseResult::Complete);
  ASSERT_TRUE(request.m_keepAlive);
  // Carries no keep-alive header, so the flag has to fall back to false rather than stay set from
  // the request before.
  ASSERT_EQ(request.Parse(kLine), ParseResult::Complete);
  EXPECT_FALSE(request.m_keepAlive);
}

TEST(HttpRequestParameters, GetParameterIsExactAndLeavesOutputOnMiss) {
  HttpRequest request;
  ASSERT_EQ(request.Parse("GET /p?Name=v HTTP/1.0\r\n\r\n"), ParseResult::Complete);
  // A recognisable start value shows that a miss does not write to the output, not even an empty
  // string.
  std::string value = "untouched";
  EXPECT_FALSE(request.GetParameter("name", value));
  EXPECT_EQ(value, "untouched");
  EXPECT_TRUE(request.GetParameter("Name", value));
  EXPECT_EQ(value, "v");
}

// Calls the static splitter directly, without a request around it. A piece counts only if it has
// "=", so "novalue" and "&&&" store nothing, whereas "=x" is kept under the empty name and "a="
// with an empty value. In "a=%3Cx%3E" the decoded angle brackets are dropped, leaving "x".
TEST(HttpRequestParameters, Splitting) {
  struct Case {
    const char* text;
    Params expected;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"novalue", {}},
      {"=x", {{"", "x"}}},
      {"a=", {{"a", ""}}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=%3Cx%3E", {{"a", "x"}}},
      {"a=1&a=2", {{"a", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Params table;
    HttpRequest::ParseParameters(c.text, table);
    EXPECT_EQ(table, c.expected);
  }
}

TEST(HttpRequestHeaders, GetHeader) {
  // Built to miss in several ways: "Content-Length:5" lacks the space after the colon, "Tail" has
  // no line end after it, and the request line has no line end before it. "X-Empty" is found
  // although its value is empty, so the return value and not the text tells whether a header is
  // there.
  const std::string block =
      "GET / HTTP/1.0\r\nHost: h1\r\nX-Empty: \r\nContent-Length:5\r\nTail: t";
  struct Case {
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"Host", true, "h1"},          {"host", false, ""},  {"X-Empty", true, ""},
      {"Content-Length", false, ""}, {"Tail", false, ""},  {"GET / HTTP/1.0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string value = "before";
    EXPECT_EQ(HttpRequest::GetHeader(block, c.name, value), c.found);
    // On a miss the earlier content must survive, which m_host depends on.
    EXPECT_EQ(value, c.found ? std::string(c.value) : std::string("before"));
  }
}

TEST(HttpRequestHeaders, FindHeaderAnyCase) {
  // The request line contains "Origin: x" and must be skipped, "X-Origin" must not match as a part
  // of a name, and "Tail" stands behind the empty line that ends the search.
  const std::string block =
      "GET /Origin: x HTTP/1.0\r\nhost: h1\r\nORIGIN: \t http://a:1 \r\nX-Empty:\r\n"
      "Referer : spaced\r\nOrigin: second\r\nX-Origin: no\r\n\r\nTail: after";
  struct Case {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"Host", "h1"},
      {"origin", "http://a:1"},  // the first of two, trimmed
      {"x-empty", ""},
      {"Referer", std::nullopt},  // a blank before the colon names another header
      {"Tail", std::nullopt},     // past the end of the header block
      {"Missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpRequest::FindHeaderAnyCase(block, c.name), c.value);
  }
}

TEST(HttpRequestHeaders, SourceHeadersBelongToEachRequest) {
  HttpRequest request;
  // The mixed spelling is deliberate: "sec-fetch-site" is found in lower case because the source
  // headers are matched in any case.
  ASSERT_EQ(request.Parse("POST /snmp.cgi HTTP/1.1\r\nHost: 127.0.0.1:7402\r\n"
                          "sec-fetch-site: cross-site\r\nOrigin: http://elsewhere.example\r\n"
                          "Referer: http://elsewhere.example/page\r\nContent-Length: 0\r\n\r\n"),
            ParseResult::Complete);
  EXPECT_EQ(request.m_source.host, "127.0.0.1:7402");
  EXPECT_EQ(request.m_source.secFetchSite, "cross-site");
  EXPECT_EQ(request.m_source.origin, "http://elsewhere.example");
  EXPECT_EQ(request.m_source.referer, "http://elsewhere.example/page");

  // The next request on the connection carries none of them: none is kept,
  // while the page's m_host stays as before.
  request.Reset();
  ASSERT_EQ(request.Parse(kLine), ParseResult::Complete);
  // nullopt rather than an empty string, so that an absent header can be told from one sent
  // without a value.
  EXPECT_EQ(request.m_source.host, std::nullopt);
  EXPECT_EQ(request.m_source.secFetchSite, std::nullopt);
  EXPECT_EQ(request.m_source.origin, std::nullopt);
  EXPECT_EQ(request.m_source.referer, std::nullopt);
  EXPECT_EQ(request.m_host, "127.0.0.1:7402");
}

// A "%" without two hex digits loses only itself: "%4" gives "4", and in "%%41" the second "%"
// still starts an escape and gives "A". Angle brackets vanish only when escaped, so
// "%3c%3C%3e%3E<>" keeps the literal pair. The last row needs the counted constructor, as a plain
// literal would already end at its zero byte.
TEST(UrlDecodeTest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a+b+", "a b "},
      {"%41%62", "Ab"},
      {"%4", "4"},
      {"%", ""},
      {"100%", "100"},
      {"%%41", "A"},
      {"%3c%3C%3e%3E<>", "<>"},
      {"a%00b", "a"},
      {"%zz", "zz"},
      {"%2B", "+"},
      {"%ff", "\xff"},
      {std::string("a\0b", 3), "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Decoding changes the text in place, and the case is const, so it works on a copy.
    std::string text = c.in;
    UrlDecode(text);
    EXPECT_EQ(text, c.out);
  }
}

}  // namespace
}  // namespace qv
