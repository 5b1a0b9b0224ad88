#include "web/web_console_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "testing/faulty_file_system.h"
#include "testing/file_system_features.h"
#include "testing/temp_folder.h"
#include "web/http_response.h"
#include "testing/recording_client.h"

namespace qv {
namespace {

// The kind depends only on the text after the last dot, compared exactly. "a.tar.gif" is therefore
// a gif, "INDEX.HTM" is unknown, and "dir.htm/file" yields the extension "htm/file", which matches
// no entry. "trailing." yields an empty extension and "noext" has no dot; both end as kKindOther.
TEST(FileKind, ByExtension) {
  struct Case {
    const char* path;
    int kind;
  } cases[] = {
      {"index.htm", kKindHtm},   {"x.xml", kKindXml},       {"logo.gif", kKindGif},
      {"main.xsl", kKindXsl},    {"a.ico", kKindIco},       {"p.bmp", kKindBmp},
      {"p.jpg", kKindJpg},       {"x.log", kKindLog},       {"x.jar", kKindJar},
      {"Applet.class", kKindClass}, {"page.html", kKindOther}, {"INDEX.HTM", kKindOther},
      {"x.GIF", kKindOther},     {"controllers.cgi", kKindOther}, {"", kKindOther},
      {"noext", kKindOther},     {"dir.htm/file", kKindOther}, {"a.tar.gif", kKindGif},
      {"trailing.", kKindOther}, {"x.jpeg", kKindOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileKindOf(c.path), c.kind);
  }
}

// A segment counts only when it is exactly two dots. For "a/../x.htm" the scan compares "a", then
// "..", and stops with true; "..." and "a..b.htm" are compared whole and differ. Both separators
// end a segment, even mixed in one path, as in "a/..\\b".
TEST(FileKind, ParentSegments) {
  struct Case {
    const char* path;
    bool parent;
  } cases[] = {
      {"..", true},          {"../x.htm", true},   {"a/../x.htm", true}, {"a/..", true},
      {"..\\x.htm", true},   {"a\\..\\x", true},   {"a\\..", true},      {"a/..\\b", true},
      {"a..b.htm", false},   {"...", false},       {"a/.../b", false},   {"..a/b", false},
      {"a/b..", false},      {"", false},          {"./x.htm", false},   {"/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HasParentSegment(c.path), c.parent);
  }
}

// Stands in for the CGI pages: records what reaches it and answers with a
// fixed text.
class RecordingPages : public CgiPages {
 public:
  // Appended to only while the response lock is held, which is what lets several request threads
  // share this plain vector.
  std::vector<std::string> paths;
  // Returned from HandleCgi and passed on unchanged by the handler, so it decides whether the
  // connection stays open.
  bool result = true;
  bool fail = false;
  // Calls currently between taking the response lock and the decrement below; mostInside keeps the
  // highest value seen. A value above 1 would mean that two responses ran at once.
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};

  // Runs before the page takes the response lock, as a slow step would.
  std::function<void()> beforeLock;

  bool HandleCgi(CommClient* client, HttpRequest& request, CriticalLock& responseLock) override {
    if (beforeLock) beforeLock();
    CriticalLock::Holder hold(responseLock);
    int now = ++inside;
    if (now > mostInside) mostInside = now;
    paths.push_back(request.m_path);
    // Stretches the time spent inside, so that a second thread entering without the lock would
    // very likely be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Comes before the throw, so a failing page leaves the count balanced.
    --inside;
    if (fail) throw std::runtime_error("page failed");
    client->Send("CGI", 3, -1);
    return result;
  }
};

class ConsoleRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = m_folder.Path() + "webguiroot";
    m_folder.Write("webguiroot/images/index.htm", "index");
    m_folder.Write("webguiroot/images/logo.gif", "GIF89a");
    m_folder.Write("webguiroot/images/a.ico", "ico");
    m_folder.Write("webguiroot/images/x.jar", "jar");
    m_folder.Write("webguiroot/images/Applet.class", "class");
    m_folder.Write("webguiroot/images/p.bmp", "bmp");
    m_folder.Write("webguiroot/images/p.jpg", "jpg");
    m_folder.Write("webguiroot/images/a..b.htm", "dots");
    m_folder.Write("webguiroot/images/sub/deep.htm", "deep");
    m_folder.Write("webguiroot/xsl/main.xsl", "<xsl/>");
    // Lies in the root but outside "images/", so a request that climbed out of that folder with
    // ".." would find a real file instead of passing as merely missing.
    m_folder.Write("webguiroot/secret.htm", "secret");
    // Same name as the file in "xsl/" with other content, so the answer shows which folder was
    // used.
    m_folder.Write("webguiroot/images/main.xsl", "wrong folder");
    m_folder.Write("HTML/fnf.html", "not found");
    m_folder.Write("HTML/mna.html", "no method");
    m_handler.SetRootFolder(m_root);
    m_handler.SetCgiPages(&m_pages);
  }

  // Web options whose error pages are those of `folder`.
  static WebOptions ErrorPagesIn(const std::string& folder) {
    WebOptions options;
    options.errorPageFolder = folder;
    return options;
  }

  // Parses the request text and answers it; returns what was sent with the
  // response's Date line blanked.
  std::string Answer(const std::string& text, bool* keepOpen = nullptr) {
    return AnswerBy(m_handler, text, keepOpen);
  }
  static std::string AnswerBy(WebConsoleHandler& handler, const std::string& text,
                              bool* keepOpen = nullptr) {
    HttpRequest request;
    // Every request text must be complete in one piece, since nothing feeds the parser a second
    // time.
    EXPECT_EQ(request.Parse(text), ParseResult::Complete);
    RecordingClient client;
    bool open = handler.Respond(&client, request);
    if (keepOpen != nullptr) *keepOpen = open;
    // Takes out the whole Date line, whose value changes from run to run. The match includes the
    // line breaks on both sides and puts one back, so the neighbouring header lines stay properly
    // separated.
    return std::regex_replace(client.sent, std::regex("\r\nDate: [^\r]*\r\n"), "\r\n");
  }

  // The order of these members matters: the handler is built last, from the folder's path, the
  // file system and the send lock, and is destroyed first, while the things it refers to still
  // exist.
  TempFolder m_folder;
  std::string m_root;
  RecordingPages m_pages;
  CriticalLock m_sendLock;
  FaultyFileSystem m_files{DefaultFileSystem()};
  WebConsoleHandler m_handler{m_files, ErrorPagesIn(m_folder.Path()), m_sendLock};
};

// Builds the expected response without a Date line, to match what AnswerBy returns. The length
// comes from the body, so "index" gives "Content-Length: 5".
std::string Response(const char* status, const std::string& body, const char* type,
                     const char* connection = "close") {
  return std::string("HTTP/1.0 ") + status +
         "\r\nServer: Corvane Volumark WebServer/0.1b\r\nAccept-Ranges: bytes\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: " + connection +
         "\r\nContent-Type: " + type + "\r\n\r\n" + body;
}

TEST_F(ConsoleRouting, WhereEachPathGoes) {
  const std::string notFound = Response("404 Resource not found", "not found", "text/html");
  struct Case {
    const char* path;
    std::string expected;  // the response, or "CGI" when the pages answered
    // Null means the pages must not be called at all. An empty string is different: "/" loses its
    // leading slash and must reach the pages as "".
    const char* cgiPath;   // what the pages saw in m_path
  } cases[] = {
      {"/", "CGI", ""},
      {"/index.htm", Response("200 OK", "index", "text/html"), nullptr},
      {"/main.xsl", Response("200 OK", "<xsl/>", "application/xml"), nullptr},
      {"/logo.gif", Response("200 OK", "GIF89a", "image/gif"), nullptr},
      {"/a.ico", Response("200 OK", "ico", ""), nullptr},
      {"/x.jar", Response("200 OK", "jar", ""), nullptr},
      {"/Applet.class", Response("200 OK", "class", "application/x-java-class"), nullptr},
      {"/p.bmp", Response("200 OK", "bmp", "image/bmp"), nullptr},
      {"/p.jpg", Response("200 OK", "jpg", "image/jpeg"), nullptr},
      {"/sub/deep.htm", Response("200 OK", "deep", "text/html"), nullptr},
      {"/a..b.htm", Response("200 OK", "dots", "text/html"), nullptr},
      {"/%61.ico", Response("200 OK", "ico", ""), nullptr},
      {"/missing.htm", notFound, nullptr},
      {"/../secret.htm", notFound, nullptr},
      {"/..\\secret.htm", notFound, nullptr},
      {"/sub/../../secret.htm", notFound, nullptr},
      {"/sub\\..\\..\\secret.htm", notFound, nullptr},
      {"/%2E%2E/secret.htm", notFound, nullptr},
      {"/controllers.cgi", "CGI", "controllers.cgi"},
      {"/page.html", "CGI", "page.html"},
      {"/INDEX.HTM", "CGI", "INDEX.HTM"},
      {"/x.xml", "CGI", "x.xml"},
      {"/x.log", "CGI", "x.log"},
      {"/../x.log", "CGI", "../x.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The recorder is shared by all rows, and the check below expects exactly one call per CGI
    // row.
    m_pages.paths.clear();
    EXPECT_EQ(Answer(std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n"), c.expected);
    if (c.cgiPath != nullptr) {
      ASSERT_EQ(m_pages.paths.size(), 1u);
      EXPECT_EQ(m_pages.paths[0], c.cgiPath);
    } else {
      EXPECT_TRUE(m_pages.paths.empty());
    }
  }
}

// A static file keeps the connection open only if the request asked for it, and a not-found answer
// closes it even then. For CGI requests the result of the pages decides, so "/e.cgi" stays open
// without any keep-alive header.
TEST_F(ConsoleRouting, KeepAliveFollowsTheAnswer) {
  struct Case {
    const char* request;
    bool cgiResult;
    bool open;
  } cases[] = {
      {"GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, true},
      {"GET /index.htm HTTP/1.0\r\n\r\n", true, false},
      {"GET /none.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false},
      {"GET /../secret.htm HTTP/1.0\r\nKeep-Alive: 1\r\n\r\n", true, false},
      {"GET /e.cgi HTTP/1.0\r\n\r\n", true, true},
      {"GET /e.cgi HTTP/1.0\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    m_pages.result = c.cgiResult;
    // Starts as the opposite of the expected value, so a result that was never stored fails the
    // check.
    bool open = !c.open;
    Answer(c.request, &open);
    EXPECT_EQ(open, c.open);
  }
}

TEST_F(ConsoleRouting, StaticFileWithKeepAliveSaysSo) {
  EXPECT_EQ(Answer("GET /index.htm HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"),
            Response("200 OK", "index", "text/html", "Keep-Alive"));
}

// The method is examined before the path: PUT is refused although index.htm exists, and "DELETE "
// is refused with no target at all. Lower-case "get" counts as another method.
TEST_F(ConsoleRouting, OtherMethodsGetTheNotImplementedPage) {
  for (const char* text : {"DELETE ", "PUT /index.htm HTTP/1.0\r\n\r\n", "get / HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(text);
    bool open = true;
    EXPECT_EQ(Answer(text, &open), Response("501 Not Implemented", "no method", "text/html"));
    EXPECT_FALSE(open);
  }
  EXPECT_TRUE(m_pages.paths.empty());
}

TEST_F(ConsoleRouting, StaticFilesAndErrorPagesAreReadThroughTheFileSystem) {
  EXPECT_EQ(Answer("GET /index.htm HTTP/1.0\r\n\r\n"), Response("200 OK", "index", "text/html"));
  // A single entry shows that the file is read once for both the name check and the content.
  EXPECT_EQ(m_files.Calls(), std::vector<std::string>{"ReadAll " + m_root + "/images/index.htm"});

  // A static file that cannot be read is answered like a missing one.
  m_files.ClearCalls();
  // Only this path is made to fail, so the error page can still be read and sent.
  m_files.FailNth(FileOperation::kRead, m_root + "/images/index.htm", 1, EACCES);
  EXPECT_EQ(Answer("GET /index.htm HTTP/1.0\r\n\r\n"),
            Response("404 Resource not found", "not found", "text/html"));
  EXPECT_EQ(m_files.Calls(), (std::vector<std::string>{"ReadAll " + m_root + "/images/index.htm",
                                                      "ReadAll " + m_folder.Path() +
                                                          "HTML/fnf.html"}));
}

// A link inside the web root is served only when it leads to a file inside
// it; one leading out is answered as a missing file.
TEST_F(ConsoleRouting, LinksLeadingOutOfTheWebRootAreNotFollowed) {
  if (!SymbolicLinksCanBeMade()) GTEST_SKIP() << "symbolic links cannot be made here";
  m_folder.Write("outside.htm", "outside");
  std::filesystem::create_symlink("/etc/passwd", m_root + "/images/link.htm");
  std::filesystem::create_symlink(m_folder.Path() + "outside.htm", m_root + "/images/out.htm");
  // Links a whole folder from outside. "/up/outside.htm" contains no ".." segment, so only the
  // comparison of resolved names can refuse it.
  std::filesystem::create_symlink(m_folder.Path(), m_root + "/images/up");
  std::filesystem::create_symlink(m_root + "/images/index.htm", m_root + "/images/in.htm");
  std::filesystem::create_symlink(m_root + "/images/sub", m_root + "/images/lsub");
  struct Case {
    const char* request;
    std::string answer;
  };
  const std::string notFound = Response("404 Resource not found", "not found", "text/html");
  const Case cases[] = {
      {"GET /link.htm HTTP/1.0\r\n\r\n", notFound},
      {"GET /out.htm HTTP/1.0\r\n\r\n", notFound},
      {"GET /up/outside.htm HTTP/1.0\r\n\r\n", notFound},
      {"GET /in.htm HTTP/1.0\r\n\r\n", Response("200 OK", "index", "text/html")},
      {"GET /lsub/deep.htm HTTP/1.0\r\n\r\n", Response("200 OK", "deep", "text/html")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Answer(c.request), c.answer);
  }
}

// The root itself may be reached through a link (an installation that
// links the web root elsewhere keeps working).
TEST_F(ConsoleRouting, ARootReachedThroughALinkServesItsFiles) {
  if (!SymbolicLinksCanBeMade()) GTEST_SKIP() << "symbolic links cannot be made here";
  std::filesystem::create_symlink(m_root, m_folder.Path() + "linked-root");
  // Files are compared by their resolved names, so the root has to be resolved too; otherwise no
  // file would appear to lie under "linked-root".
  m_handler.SetRootFolder(m_folder.Path() + "linked-root");
  EXPECT_EQ(Answer("GET /index.htm HTTP/1.0\r\n\r\n"), Response("200 OK", "index", "text/html"));
}

// When the error page itself cannot be read, the client receives no bytes, not even headers, and
// the connection ends despite the keep-alive request.
TEST_F(ConsoleRouting, MissingErrorPagesSendNothing) {
  TempFolder empty;
  WebConsoleHandler handler(m_files, ErrorPagesIn(empty.Path()), m_sendLock);
  handler.SetRootFolder(m_root);
  bool open = true;
  EXPECT_EQ(AnswerBy(handler, "DELETE "), "");
  EXPECT_EQ(AnswerBy(handler, "GET /none.htm HTTP/1.0\r\nKeep-Alive: 1\r\n\r\n", &open), "");
  EXPECT_FALSE(open);
}

// Both texts leave an empty path: one has no target, the other only a query. Without the check
// made before the slash is removed, they would go to the pages just like "/".
TEST_F(ConsoleRouting, EmptyPathIsRefusedWithTheNotFoundPage) {
  for (const char* text : {"GET  HTTP/1.0\r\n\r\n", "GET ?a=1 HTTP/1.0\r\nKeep-Alive: 1\r\n\r\n"}) {
    SCOPED_TRACE(text);
    bool open = true;
    EXPECT_EQ(Answer(text, &open), Response("404 Resource not found", "not found", "text/html"));
    EXPECT_FALSE(open);
  }
  EXPECT_TRUE(m_pages.paths.empty());
}

TEST_F(ConsoleRouting, WithoutPagesCgiRequestsAreNotFound) {
  m_handler.SetCgiPages(nullptr);
  bool open = true;
  EXPECT_EQ(Answer("GET /controllers.cgi HTTP/1.0\r\nKeep-Alive: 1\r\n\r\n", &open),
            Response("404 Resource not found", "not found", "text/html"));
  EXPECT_FALSE(open);
}

// The exception must not leave Respond, which turns it into a printed line and a false result. The
// name is printed without its slash because Route had already removed it.
TEST_F(ConsoleRouting, FailingPageIsReportedAndEndsTheConnection) {
  m_pages.fail = true;
  testing::internal::CaptureStdout();
  bool open = true;
  Answer("POST /snmp.cgi HTTP/1.0\r\nKeep-Alive: 1\r\nContent-Length: 3\r\n\r\na=1", &open);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Exception ocurred when response Method=1,File Name=snmp.cgi\n");
  EXPECT_FALSE(open);
}

// The length of 12 covers "func=SetSnmp" exactly. The request is passed by reference, so the
// shortened path is visible here after the call.
TEST_F(ConsoleRouting, PostBodyReachesThePages) {
  HttpRequest request;
  ASSERT_EQ(request.Parse("POST /snmp.cgi HTTP/1.0\r\nContent-Length: 12\r\n\r\nfunc=SetSnmp"),
            ParseResult::Complete);
  RecordingClient client;
  EXPECT_TRUE(m_handler.Respond(&client, request));
  EXPECT_EQ(request.m_path, "snmp.cgi");
  EXPECT_EQ(request.m_params.at("func"), "SetSnmp");
}

TEST_F(ConsoleRouting, ResponsesNeverOverlap) {
  auto worker = [this] {
    for (int i = 0; i < 20; ++i) {
      HttpRequest request;
      request.Parse("GET /e.cgi HTTP/1.0\r\n\r\n");
      RecordingClient client;
      m_handler.Respond(&client, request);
    }
  };
  std::thread a(worker), b(worker), c(worker);
  a.join();
  b.join();
  c.join();
  // Three threads with 20 requests each give 60 entries; they are counted only after all threads
  // have been joined.
  EXPECT_EQ(m_pages.paths.size(), 60u);
  EXPECT_EQ(m_pages.mostInside.load(), 1);
}

// A page's slow work (a password check, a test e-mail) must not hold up
// other requests: the pages are called before the response lock is taken.
// (Were it held, the static request on the other thread would never finish.)
TEST_F(ConsoleRouting, PagesAreCalledWithoutTheResponseLockHeld) {
  m_pages.beforeLock = [this] {
    HttpRequest other;
    ASSERT_EQ(other.Parse("GET /index.htm HTTP/1.0\r\n\r\n"), ParseResult::Complete);
    // The static request needs the response lock but never reaches the pages, so this hook does
    // not run again. Joining before the hook returns also keeps the captured request alive for the
    // thread.
    std::thread staticRequest([this, &other] {
      RecordingClient client;
      m_handler.Respond(&client, other);
    });
    staticRequest.join();
  };
  HttpRequest request;
  ASSERT_EQ(request.Parse("GET /e.cgi HTTP/1.0\r\n\r\n"), ParseResult::Complete);
  RecordingClient client;
  m_handler.Respond(&client, request);
  EXPECT_EQ(m_pages.paths, std::vector<std::string>{"e.cgi"});
}

}  // namespace
}  // namespace qv
