/*
 * Drives CgiDispatcher::HandleCgi with hand-made requests and reads the answers back from
 * capturing clients. The base fixture supplies a store with one controller, a file system that can
 * be made to fail, and a text that collects console lines. Two fixtures build on it: CrossSiteTest
 * adds page builders that count their calls, and ConsoleAccessPagesTest adds access rules over
 * fake accounts. Tests that need other options or another web root build a dispatcher of their
 * own. The lock tests hold one request at a known point and send a second, so a lock held too long
 * shows up as a hang.
 */
#include "console/cgi_dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/service_metrics.h"
#include "console/cgi_names.h"
#include "console/email_page.h"
#include "console/settings_layout.h"
#include "mail/mail_notifier.h"
#include "testing/page_test_support.h"
#include "console/snmp_page.h"
#include "mail/base64.h"
#include "testing/fake_clock.h"
#include "testing/fake_user_accounts.h"
#include "testing/faulty_file_system.h"
#include "web/http_response.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The exact document for the fixture's settings and an XML client. The ports come from the store,
// and <ip> is the Host header's name without its port, not the local address set below.
constexpr char kControllersXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"controllers.xsl\" ?>\n"
    "<qvr_lbn_page title=\"Controller Management\">\n"
    "    <controllers>\n"
    "        <controller id=\"0\">\n"
    "            <httpport>7412</httpport>\n"
    "            <cliport>7414</cliport>\n"
    "        </controller>\n"
    "    </controllers>\n"
    "    <ip>srv01</ip>\n"
    "</qvr_lbn_page>\n";

// Files in `folder` (names only).
std::vector<std::string> FilesIn(const std::string& folder) {
  // The directory iterator promises no order, so the tests compare only an empty list or a single
  // name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Records which files the page folder holds while the response goes out.
class WatchingClient : public CapturingClient {
 public:
  explicit WatchingClient(std::string folder) : m_folder(std::move(folder)) {}
  std::vector<std::string> filesWhileSending;
  int Send(const char* data, int length, int timeout) override {
    // One response may take several calls of Send, so the first listing that is not empty is kept.
    // A list still empty at the end means that no page file was seen.
    if (filesWhileSending.empty()) filesWhileSending = FilesIn(m_folder);
    return CapturingClient::Send(data, length, timeout);
  }

 private:
  std::string m_folder;
};

// The error pages beside the web root.
WebOptions SourceWebOptions() {
  WebOptions options;
  options.errorPageFolder = std::string(QV_WEBGUIROOT) + "/..";
  return options;
}

// A dispatcher over real stylesheets with a scratch store. The order of the members matters: the
// dispatcher is built from those above it and must be destroyed before them.
class CgiDispatcherTest : public ::testing::Test {
 protected:
  ScratchStore settings;
  const WebOptions web = SourceWebOptions();
  CriticalLock sendLock;
  CriticalLock responseLock;
  // Works on the real file system and records the calls, failing only the operations that a test
  // names.
  FaultyFileSystem files{DefaultFileSystem()};
  CgiDispatcher dispatcher{settings.store, QV_WEBGUIROOT, [] { return 1u; }, files, web,
                           sendLock};
  // Collects what goes to the console sink. The audit sink keeps its default in this fixture, so
  // lines about changes made do not appear here.
  std::string console;

  CgiDispatcherTest() {
    settings.store.SetShort("/root/controller0", "httpport", 7412);
    settings.store.SetShort("/root/controller0", "cliport", 7414);
    dispatcher.SetLocalAddress([] { return std::string("192.0.2.7"); });
    dispatcher.SetConsoleSink([this](const std::string& text) { console += text; });
  }

  // Leaves m_source unset, so a request carries no sign of another site unless a test adds one.
  HttpRequest Request(const std::string& path, const std::string& accept = "") {
    HttpRequest request;
    request.m_path = path;
    request.m_host = "srv01:7402";
    request.m_accept = accept;
    return request;
  }

  // A minimal page for builders. Its title is what tells it apart from the controllers page.
  static std::unique_ptr<PageDocument> OtherPage(const char* file, const char* title) {
    auto page = std::make_unique<PageDocument>(file);
    page->AddStylesheet("other.xsl");
    page->CreateRoot(kPageRootName);
    page->SetTitle(title);
    return page;
  }
};

TEST_F(CgiDispatcherTest, SendsThePageDocumentFromThePrivateFolderAndDeletesIt) {
  WatchingClient client(dispatcher.PageFolder());
  HttpRequest request = Request("controllers.cgi");
  // The result tells whether the connection stays open; the request did not ask for that.
  EXPECT_FALSE(dispatcher.HandleCgi(&client, request, responseLock));
  EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(client.Header("Content-Type"), "application/xml");
  EXPECT_EQ(client.Header("Connection"), "close");
  EXPECT_EQ(client.Body(), kControllersXml);
  // Exactly one file exists while the response goes out, and the next check shows that it is gone
  // afterwards.
  EXPECT_EQ(client.filesWhileSending, std::vector<std::string>{"controllers.xml"});
  EXPECT_TRUE(FilesIn(dispatcher.PageFolder()).empty());
  // The page must not be written to the working directory either.
  EXPECT_FALSE(fs::exists("controllers.xml"));
  EXPECT_EQ(console, "");
}

TEST_F(CgiDispatcherTest, KeepAliveIsPassedOn) {
  CapturingClient client;
  HttpRequest request = Request("controllers.cgi");
  request.m_keepAlive = true;
  EXPECT_TRUE(dispatcher.HandleCgi(&client, request, responseLock));
  EXPECT_EQ(client.Header("Connection"), "Keep-Alive");
}

TEST_F(CgiDispatcherTest, PageChoiceByName) {
  dispatcher.SetPageBuilder(kCgiSnmp, [](const HttpRequest&) {
    return OtherPage("snmp.xml", "SNMP Management");
  });
  // Stands for a page that cannot build its document, which must end in the fatal text and the
  // controllers page.
  dispatcher.SetPageBuilder(kCgiEmail, [](const HttpRequest&) { return nullptr; });
  struct Case {
    const char* path;
    const char* title;
    bool fatal;
  };
  // Names outside the table, including one in another letter case, show the controllers page
  // quietly. Names in the table that yield no page show it too, but print the fatal text first.
  const Case cases[] = {
      {"controllers.cgi", "Controller Management", false},
      {"", "Controller Management", false},
      {"Controllers.cgi", "Controller Management", false},
      {"controllers.xml", "Controller Management", false},
      {"index.cgi", "Controller Management", false},
      {"x.log", "Controller Management", false},
      {"snmp.cgi", "SNMP Management", false},
      {"email.cgi", "Controller Management", true},  // its builder gave no page
      {"SetSnmp", "Controller Management", true},    // a func name as a page
      {"ShowSnmp", "Controller Management", true},
      {"SetSmtp", "Controller Management", true},
      {"AddRecipient", "Controller Management", true},
      {"DeleteRecipient", "Controller Management", true},
      {"ShowEmail", "Controller Management", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each row is compared with the whole console text, so the text of the row before must go.
    console.clear();
    CapturingClient client;
    HttpRequest request = Request(c.path);
    dispatcher.HandleCgi(&client, request, responseLock);
    EXPECT_NE(client.Body().find(std::string("title=\"") + c.title + "\""), std::string::npos)
        << client.Body();
    EXPECT_EQ(console, c.fatal ? kFatalErrorText : "");
    EXPECT_TRUE(FilesIn(dispatcher.PageFolder()).empty());
  }
}

TEST_F(CgiDispatcherTest, PagesWithoutBuilderFallBackToControllers) {
  // Has no page builders at all, unlike the case above where a builder exists and returns nothing.
  CgiDispatcher bare(settings.store, QV_WEBGUIROOT, [] { return 0u; }, files, web, sendLock);
  std::string printed;
  bare.SetConsoleSink([&printed](const std::string& text) { printed += text; });
  for (const char* path : {"snmp.cgi", "email.cgi"}) {
    SCOPED_TRACE(path);
    printed.clear();
    CapturingClient client;
    HttpRequest request = Request(path);
    bare.HandleCgi(&client, request, responseLock);
    EXPECT_NE(client.Body().find("title=\"Controller Management\""), std::string::npos);
    EXPECT_EQ(printed, kFatalErrorText);
  }
}

TEST_F(CgiDispatcherTest, BrowsersAskingForHtmlGetTheRenderedPage) {
  WatchingClient client(dispatcher.PageFolder());
  HttpRequest request =
      Request("controllers.cgi", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  dispatcher.HandleCgi(&client, request, responseLock);
  EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(client.Header("Content-Type"), "text/html");
  EXPECT_EQ(client.Body().rfind("<!DOCTYPE html>", 0), 0u) << client.Body();
  // The link joins the Host header's name with the controller's own port, 7412, and not with the
  // console's port 7402.
  EXPECT_NE(client.Body().find("<a href=\"http://srv01:7412/\">"), std::string::npos);
  EXPECT_EQ(std::stoul(client.Header("Content-Length")), client.Body().size());
  EXPECT_TRUE(FilesIn(dispatcher.PageFolder()).empty());
  EXPECT_EQ(console, "");
  // The rendered page goes out from memory: no page file at all.
  EXPECT_TRUE(client.filesWhileSending.empty());
  EXPECT_EQ(files.Count("WriteWhole"), 0);
}

TEST_F(CgiDispatcherTest, ThePageDocumentIsWrittenThroughTheFileSystemAndRemoved) {
  CapturingClient client;
  HttpRequest request = Request("controllers.cgi");
  // Building the dispatcher has already made its folder through this file system; those calls are
  // not part of the check.
  files.ClearCalls();
  dispatcher.HandleCgi(&client, request, responseLock);
  const std::string path = dispatcher.PageFolder() + "controllers.xml";
  // Comparing the whole list proves the order as well as the absence of further file operations.
  // Removing the file before it is read would lose the page.
  EXPECT_EQ(files.Calls(),
            (std::vector<std::string>{"WriteWhole " + path, "ReadAll " + path, "Remove " + path}));
  EXPECT_EQ(client.Body(), kControllersXml);
}

TEST_F(CgiDispatcherTest, APageFileThatCannotBeWrittenIsReportedAndSentFromMemory) {
  const std::string path = dispatcher.PageFolder() + "controllers.xml";
  // Only the first write to this path fails, so the second request below can succeed on the same
  // dispatcher.
  files.FailNth(FileOperation::kWrite, path, 1, ENOSPC);
  CapturingClient client;
  HttpRequest request = Request("controllers.cgi");
  request.m_keepAlive = true;
  // The connection stays open as asked, because a page sent from memory is an ordinary answer.
  EXPECT_TRUE(dispatcher.HandleCgi(&client, request, responseLock));
  EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(client.Body(), kControllersXml);
  EXPECT_EQ(console, "Page file " + path + " could not be written: WriteWhole " + path +
                         ": No space left on device; the page is sent from memory\n");
  EXPECT_TRUE(FilesIn(dispatcher.PageFolder()).empty());

  // Nothing is left broken: the next request gets its page.
  console.clear();
  CapturingClient next;
  HttpRequest again = Request("controllers.cgi");
  dispatcher.HandleCgi(&next, again, responseLock);
  EXPECT_EQ(next.Body(), kControllersXml);
  EXPECT_EQ(console, "");
}

TEST_F(CgiDispatcherTest, WithoutAPageFolderEveryPageIsSentFromMemory) {
  FaultyFileSystem noFolders(DefaultFileSystem());
  // The folder is made in the dispatcher's constructor, so the failure has to be arranged before
  // that.
  noFolders.FailAll(FileOperation::kMakeFolder, "qvrlbnsvr-pages", EACCES);
  CgiDispatcher homeless(settings.store, QV_WEBGUIROOT, [] { return 1u; }, noFolders, web,
                         sendLock);
  // An empty path marks a folder that could not be made.
  EXPECT_EQ(homeless.PageFolder(), "");
  for (const char* accept : {"", "text/html"}) {
    SCOPED_TRACE(accept);
    CapturingClient client;
    HttpRequest request = Request("controllers.cgi", accept);
    homeless.HandleCgi(&client, request, responseLock);
    EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
    // The first character of `accept` chooses the expected text: an empty string starts with the
    // terminating zero and so stands for the XML client.
    EXPECT_NE(client.Body().find(*accept ? "<html" : "<qvr_lbn_page title="), std::string::npos)
        << client.Body();
  }
}

TEST_F(CgiDispatcherTest, OtherClientsGetTheDocument) {
  // None of these asks for HTML: nothing named, a wildcard, another type, and text/html refused
  // with a zero quality.
  for (const char* accept : {"", "*/*", "application/xml", "text/html;q=0"}) {
    SCOPED_TRACE(accept);
    CapturingClient client;
    HttpRequest request = Request("controllers.cgi", accept);
    dispatcher.HandleCgi(&client, request, responseLock);
    EXPECT_EQ(client.Body(), kControllersXml);
  }
}

TEST_F(CgiDispatcherTest, MissingStylesheetSendsTheDocumentInstead) {
  // An empty web root holds no "xsl/" folder, so each attempt to render must fail.
  TempFolder emptyRoot;
  CgiDispatcher unstyled(settings.store, emptyRoot.Path(), [] { return 1u; }, files, web,
                         sendLock);
  std::string printed;
  unstyled.SetConsoleSink([&printed](const std::string& text) { printed += text; });
  CapturingClient client;
  HttpRequest request = Request("controllers.cgi", "text/html");
  unstyled.HandleCgi(&client, request, responseLock);
  EXPECT_EQ(client.Header("Content-Type"), "application/xml");
  EXPECT_EQ(client.Body(), kControllersXml);
  // Only the start is compared, since what follows depends on the path of the temporary folder.
  EXPECT_NE(printed.find("Page sent as XML, HTML rendering failed: stylesheet "),
            std::string::npos)
      << printed;
  EXPECT_TRUE(FilesIn(unstyled.PageFolder()).empty());
}

TEST_F(CgiDispatcherTest, PortParametersOfTheRequestAreStored) {
  CapturingClient client;
  HttpRequest request = Request("controllers.cgi");
  // One good port and one bad port in the same request: 8080 is stored, while 0 is turned down
  // with the range message and leaves 7414 in place.
  request.m_params = {{"controller_httpport_0", "8080"}, {"controller_cliport_0", "0"}};
  dispatcher.HandleCgi(&client, request, responseLock);
  EXPECT_NE(client.Body().find("<httpport>8080</httpport>"), std::string::npos);
  EXPECT_NE(client.Body().find(kPortRangeMessage), std::string::npos);
  uint16_t port = 0;
  ASSERT_TRUE(settings.store.GetShort("/root/controller0", "cliport", &port));
  EXPECT_EQ(port, 7414);
}

TEST_F(CgiDispatcherTest, PageFolderGoesWithTheDispatcher) {
  std::string folder;
  {
    // Lives only inside this block, so its destructor has run before the last check.
    CgiDispatcher shortLived(settings.store, QV_WEBGUIROOT, [] { return 0u; }, files, web,
                             sendLock);
    folder = shortLived.PageFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(fs::is_directory(folder));
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CgiDispatcherTest, ConcurrentRequestsEachGetAWholePage) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 15;
  // One slot for each thread, made in advance. No two threads write the same string, so no lock is
  // needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kRequests; ++i) {
        CapturingClient client;
        // Even threads get the XML through the page file and odd ones the HTML from memory. The
        // XML threads share one file name, so without the CGI lock they would disturb each other's
        // file.
        HttpRequest request = Request("controllers.cgi", t % 2 == 0 ? "" : "text/html");
        dispatcher.HandleCgi(&client, request, responseLock);
        const bool whole = t % 2 == 0 ? client.Body() == kControllersXml
                                      : client.Body().find("</html>") != std::string::npos;
        // Keeps the whole response for the message, because the checks are made on the main thread
        // after the join.
        if (!whole) failures[t] = client.sent;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_TRUE(FilesIn(dispatcher.PageFolder()).empty());
}

// A text page goes out as its own content type, kept alive on request,
// counted by its status; a name that differs from it in any way is another
// page.
TEST_F(CgiDispatcherTest, TextPagesAnswerWithTheirTypeAndOnlyTheirExactName) {
  ServiceMetrics metrics(0);
  // The fixture's options are const and shared, so the metrics are attached to a copy.
  WebOptions counted = web;
  counted.metrics = &metrics;
  CgiDispatcher pages(settings.store, QV_WEBGUIROOT, [] { return 1u; }, files, counted,
                      sendLock);
  pages.SetTextPage("metrics", "text/plain; version=0.0.4; charset=utf-8",
                    [] { return std::string("a_total 1\n"); });
  CapturingClient client;
  // Asks for HTML on purpose: a text page must keep its own content type all the same.
  HttpRequest request = Request("metrics", "text/html");
  request.m_keepAlive = true;
  EXPECT_TRUE(pages.HandleCgi(&client, request, responseLock));
  EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(client.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Header gives an empty string for a header that is not there; the headers of rendered pages do
  // not belong on a text page.
  EXPECT_EQ(client.Header("X-Frame-Options"), "");
  EXPECT_EQ(client.Body(), "a_total 1\n");
  EXPECT_EQ(metrics.ConsoleResponses(200), 1u);
  // Another letter case, a suffix, and a slash behind or in front each make a different name,
  // which falls through to the controllers page.
  for (const char* other : {"Metrics", "metrics.cgi", "metrics/", "/metrics"}) {
    SCOPED_TRACE(other);
    CapturingClient page;
    HttpRequest otherRequest = Request(other);
    pages.HandleCgi(&page, otherRequest, responseLock);
    EXPECT_EQ(page.Body(), kControllersXml);
  }
}

// A text page is a view whatever its request carries: port parameters sent
// to it from another site are neither refused nor stored.
TEST_F(CgiDispatcherTest, ATextPageChangesNothing) {
  dispatcher.SetTextPage("metrics", "text/plain", [] { return std::string("up 1\n"); });
  CapturingClient client;
  HttpRequest request = Request("metrics");
  request.m_params = {{"controller_httpport_0", "8080"}};
  // The fields are the console's own host, then Sec-Fetch-Site, Origin and Referer. On a page that
  // makes changes, this source would be refused.
  request.m_source = {"srv01:7402", "cross-site", std::nullopt, std::nullopt};
  dispatcher.HandleCgi(&client, request, responseLock);
  EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
  EXPECT_EQ(client.Body(), "up 1\n");
  EXPECT_EQ(console, "");
  uint16_t port = 0;
  ASSERT_TRUE(settings.store.GetShort("/root/controller0", "httpport", &port));
  EXPECT_EQ(port, 7412);
}

// A text page only shows, so it does not wait for a page that holds the CGI
// lock for long (a test e-mail waiting on its SMTP server).
TEST_F(CgiDispatcherTest, ATextPageIsAnsweredWhileAnotherPageIsBuilt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool building = false;
  bool release = false;
  // Holds the CGI lock until `release` is set. It refers to locals of this test, so the slow
  // thread must be joined before they go.
  dispatcher.SetPageBuilder(kCgiSnmp, [&](const HttpRequest&) {
    std::unique_lock<std::mutex> hold(mutex);
    building = true;
    changed.notify_all();
    // The predicate makes the order harmless: if `release` is already set, the wait returns at
    // once.
    changed.wait(hold, [&] { return release; });
    return OtherPage("snmp.xml", "SNMP Management");
  });
  dispatcher.SetTextPage("metrics", "text/plain", [] { return std::string("up 1\n"); });
  std::thread slow([this] {
    CapturingClient client;
    HttpRequest request = Request("snmp.cgi");
    dispatcher.HandleCgi(&client, request, responseLock);
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    // Makes sure that the other request is inside its builder, and so holds the lock, before the
    // text page is requested.
    changed.wait(hold, [&] { return building; });
  }
  CapturingClient client;
  HttpRequest request = Request("metrics");
  // If a text page needed the CGI lock, this call would never return, since the builder is
  // released only further down.
  dispatcher.HandleCgi(&client, request, responseLock);
  EXPECT_EQ(client.Body(), "up 1\n");
  {
    // Set under the mutex, so the waiting builder cannot miss the change between testing the flag
    // and going to sleep.
    std::lock_guard<std::mutex> hold(mutex);
    release = true;
  }
  changed.notify_all();
  slow.join();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Does nothing and returns 0 where a result is wanted, so an SnmpPage can be built without sending
// traps.
struct NoTraps : TrapControl {
  int SetTrapClient(int, const char*, uint16_t, const char*) override { return 0; }
  void SetLevelFlags(uint8_t) override {}
  int SetTrapKind(int, const std::string&) override { return 0; }
  int SetUsm(int, const std::string&, const std::string&, const std::string&,
             const std::string&) override {
    return 0;
  }
  void SetCommunity(const std::string&) override {}
  void SetDestinationCommunity(int, const std::string&) override {}
  int SendTestTrap(const std::string&) override { return 0; }
};

// Every rendered page shares the layout: the header with host name and
// version, the navigation bar, and the page's own content; the XML the other
// clients get has no header element.
TEST_F(CgiDispatcherTest, RenderedPagesShareTheLayoutWithHostAndVersion) {
  NoTraps traps;
  SnmpPage snmp(settings.store, traps, [] { return std::string("srv01"); });
  // Uses the real page instead of OtherPage, since the test is about the content that its
  // stylesheet makes.
  dispatcher.SetPageBuilder(kCgiSnmp,
                            [&snmp](const HttpRequest& request) { return snmp.BuildSnmpPage(request); });
  // Values that occur nowhere else, so finding them proves that they came through the header
  // element.
  dispatcher.SetHeaderInfo("machine-7", "9.8.7");
  struct Case {
    const char* path;
    std::vector<std::string> content;
  };
  // Texts that only the page itself brings; the shared layout is checked separately in the loop
  // for both pages.
  const Case cases[] = {
      {"controllers.cgi", {"name=\"controller_httpport_0\"", "<a href=\"http://srv01:7412/\">"}},
      {"snmp.cgi",
       {"name=\"trap_client_1\"", "name=\"trap_port_3\"", "name=\"check_error\"",
        "<button type=\"submit\" id=\"save\">", "value=\"TestTrap\"",
        "Stored: no trap destination; events sent: none."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturingClient client;
    HttpRequest request = Request(c.path, "text/html");
    dispatcher.HandleCgi(&client, request, responseLock);
    const std::string body = client.Body();
    EXPECT_EQ(client.Header("Content-Type"), "text/html");
    for (const std::string& expected :
         std::vector<std::string>{"<span id=\"host\">machine-7</span>",
                                  "<span id=\"version\">9.8.7</span>",
                                  "<a href=\"snmp.cgi\"", "<a href=\"email.cgi\"",
                                  "<a href=\"controllers.cgi\""}) {
      EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
    }
    for (const std::string& expected : c.content) {
      EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
    }
    // Asks for the same page as an XML client after the rendered one, to show that the element
    // added for the stylesheet does not reach the document.
    CapturingClient xmlClient;
    HttpRequest xmlRequest = Request(c.path);
    dispatcher.HandleCgi(&xmlClient, xmlRequest, responseLock);
    EXPECT_EQ(xmlClient.Body().find("<console>"), std::string::npos) << xmlClient.Body();
  }
  EXPECT_EQ(console, "");
}

// Found by an attack: values that XML 1.0 cannot hold (control characters,
// bytes that are not UTF-8) reached the page documents from the e-mail
// settings file, the settings store and the request's Host header; the
// stylesheet then refused the document and browsers got no page they could
// show. Every page still renders, with '?' for what XML cannot hold.
TEST_F(CgiDispatcherTest, PagesHoldingWhatXmlCannotStillRender) {
  NoTraps traps;
  SnmpPage snmp(settings.store, traps, [] { return std::string("srv01"); });
  dispatcher.SetPageBuilder(kCgiSnmp,
                            [&snmp](const HttpRequest& request) { return snmp.BuildSnmpPage(request); });
  // Written straight to the store, past the form, so the control character is already there when
  // the page reads it.
  ASSERT_TRUE(settings.store.SetString(settings::TrapDestinationPath(1).c_str(),
                                       settings::kTrapAddress, "10.0.0.\x01"));
  // As a hand-edited file (or an older version) may hold them.
  TempFolder mailFolder;
  // Mixes both ways for a bad character to arrive: as a reference such as &#x18; and as a raw
  // byte. The two bytes in the recipient's address are not valid UTF-8.
  mailFolder.Write("qvrlbnemail.conf",
                   "<root><szSMTPServer>mail&#x18;.example.org</szSMTPServer>"
                   "<szMailFrom>raid\x1f@example.org</szMailFrom><Rcpt><recipient>"
                   "<szMailAddress>ops\xff\xfe@example.org</szMailAddress>"
                   "<szName>Ops&#x1;</szName></recipient></Rcpt></root>");
  std::ostringstream mailLog;
  MailNotifier mail(DefaultFileSystem(), mailFolder.Path(), mailLog);
  // The hand-written file has to be the one that the notifier reads.
  mail.SetFilePath(mailFolder.PathOf("qvrlbnemail.conf"));
  EmailPage email(mail);
  dispatcher.SetPageBuilder(kCgiEmail, [&email](const HttpRequest& request) {
    return email.BuildEmailPage(request);
  });
  struct Case {
    const char* path;
    std::string host;
    std::vector<std::string> content;
  };
  const Case cases[] = {
      {"controllers.cgi", "\xff\xfe:7402", {"name=\"controller_httpport_0\"", "??"}},
      {"controllers.cgi", "srv\x01\x1f:7402", {"name=\"controller_httpport_0\"", "srv??"}},
      {"snmp.cgi", "srv01:7402", {"name=\"trap_client_1\"", "10.0.0.?"}},
      {"email.cgi", "srv01:7402", {"mail?.example.org", "raid?@example.org", "ops??@example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturingClient client;
    HttpRequest request = Request(c.path, "text/html");
    request.m_host = c.host;
    dispatcher.HandleCgi(&client, request, responseLock);
    const std::string body = client.Body();
    EXPECT_EQ(client.Header("Content-Type"), "text/html") << body;
    for (const std::string& expected : c.content) {
      EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
    }
    // A failed rendering would leave a line here, even if the XML sent instead held the expected
    // texts.
    EXPECT_EQ(console, "");
    console.clear();
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Has a fixed address, so the refusal line can be compared in full, client included.
class PeerClient : public CapturingClient {
 public:
  std::string PeerAddress() override { return "192.0.2.50"; }
};

// The header names of a response, in order.
std::vector<std::string> HeaderNames(const std::string& response) {
  std::vector<std::string> names;
  // Cuts at the empty line, so nothing in the body can be taken for a header.
  const std::string head = response.substr(0, response.find("\r\n\r\n"));
  // Finds the end of the status line, which is no header. In "HTTP/1.0 200 OK" that is position
  // 15, so the first name is read from 17.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    // The last header has no line break behind it after the cut; `end` is then npos and serves as
    // the length, taking the rest.
    const std::string line = head.substr(at, end == std::string::npos ? end : end - at);
    names.push_back(line.substr(0, line.find(':')));
    at = end;
  }
  return names;
}

// Requests that change something, and requests that only show a page, from
// the own site, from another site and without any header that tells.
class CrossSiteTest : public CgiDispatcherTest {
 protected:
  // Count the calls of the builders, so that a refusal can be shown to come before any page is
  // built.
  int snmpBuilt = 0;
  int emailBuilt = 0;

  CrossSiteTest() {
    dispatcher.SetPageBuilder(kCgiSnmp, [this](const HttpRequest&) {
      ++snmpBuilt;
      return OtherPage("snmp.xml", "SNMP Management");
    });
    dispatcher.SetPageBuilder(kCgiEmail, [this](const HttpRequest&) {
      ++emailBuilt;
      return OtherPage("email.xml", "EMAIL Management");
    });
  }
};

// One way for a browser to tell where a request came from. A header without a value was not sent
// at all, which differs from an empty one.
struct SourceCase {
  const char* name;
  std::optional<std::string> fetchSite;
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  const char* reason;  // empty: served
};

// A request with the verdict expected for it, whatever its source. `changes` is written down by
// hand and not taken from the code under test.
struct ChangeCase {
  const char* path;
  std::map<std::string, std::string> params;
  int32_t method;
  bool changes;
  const char* shown;  // the page as the console line names it
};

TEST_F(CrossSiteTest, ChangesFromAnotherSiteAreRefusedAndShowingIsNot) {
  // The first four count as the console's own, the other five as another site. In the same-site
  // row both headers are foreign, and the reason shows that Sec-Fetch-Site is judged first.
  const SourceCase sources[] = {
      {"no header", std::nullopt, std::nullopt, std::nullopt, ""},
      {"same-origin", "same-origin", std::nullopt, std::nullopt, ""},
      {"own origin", std::nullopt, "http://srv01:7402", std::nullopt, ""},
      {"own referer", std::nullopt, std::nullopt, "http://srv01:7402/snmp.cgi", ""},
      {"cross-site", "cross-site", std::nullopt, std::nullopt, "Sec-Fetch-Site is cross-site"},
      {"same-site", "same-site", "http://srv01:8000", std::nullopt, "Sec-Fetch-Site is same-site"},
      {"other origin", std::nullopt, "http://elsewhere.example", std::nullopt,
       "Origin http://elsewhere.example is not the console's own http://srv01:7402"},
      {"other referer", std::nullopt, std::nullopt, "http://elsewhere.example/a.html",
       "Referer http://elsewhere.example/a.html is not the console's own http://srv01:7402"},
      {"null origin", std::nullopt, "null", std::nullopt, "Origin is null"},
  };
  // Both the name and the method decide. SetSnmp changes something even with GET, while TestTrap
  // and TestEmail do so only with POST. Port parameters count on names that show the controllers
  // page, even for a controller that does not exist, but not on snmp.cgi, whose own page is built
  // instead.
  const ChangeCase requests[] = {
      {"controllers.cgi", {{"controller_httpport_0", "8080"}}, kMethodPost, true,
       "controllers.cgi"},
      {"controllers.cgi", {{"controller_cliport_9", "8080"}}, kMethodGet, true,
       "controllers.cgi"},
      {"index.cgi", {{"controller_httpport_0", "8080"}}, kMethodGet, true, "index.cgi"},
      {"SetSnmp", {{"controller_httpport_0", "8080"}}, kMethodGet, true, "SetSnmp"},
      {"snmp.cgi", {{"func", "SetSnmp"}, {"trap_port_1", "162"}}, kMethodGet, true,
       "snmp.cgi?func=SetSnmp"},
      {"snmp.cgi", {{"func", "TestTrap"}}, kMethodPost, true, "snmp.cgi?func=TestTrap"},
      {"email.cgi", {{"func", "SetSmtp"}}, kMethodPost, true, "email.cgi?func=SetSmtp"},
      {"email.cgi", {{"func", "AddRecipient"}}, kMethodPost, true,
       "email.cgi?func=AddRecipient"},
      {"email.cgi", {{"func", "DeleteRecipient"}}, kMethodPost, true,
       "email.cgi?func=DeleteRecipient"},
      {"email.cgi", {{"func", "TestEmail"}}, kMethodPost, true, "email.cgi?func=TestEmail"},
      // Only showing.
      {"controllers.cgi", {}, kMethodGet, false, ""},
      {"controllers.cgi", {{"func", "SetSnmp"}}, kMethodGet, false, ""},
      {"snmp.cgi", {}, kMethodGet, false, ""},
      {"snmp.cgi", {{"func", "ShowSnmp"}}, kMethodGet, false, ""},
      {"snmp.cgi", {{"func", "Other"}}, kMethodPost, false, ""},
      {"snmp.cgi", {{"controller_httpport_0", "8080"}}, kMethodGet, false, ""},
      {"email.cgi", {{"func", "ShowEmail"}}, kMethodGet, false, ""},
      {"email.cgi", {{"func", "TestEmail"}}, kMethodGet, false, ""},  // sends nothing
      {"snmp.cgi", {{"func", "TestTrap"}}, kMethodGet, false, ""},     // sends nothing
      {"email.cgi", {{"func", "SetSnmp"}}, kMethodPost, false, ""},
  };
  // Nine sources with twenty requests make 180 cases. Only the five foreign sources with the ten
  // changing requests, 50 cases, may be refused.
  for (const SourceCase& source : sources) {
    for (const ChangeCase& c : requests) {
      SCOPED_TRACE(std::string(source.name) + ", " + c.path + " " +
                   (c.params.empty() ? "" : c.params.begin()->first + "=" +
                                                c.params.begin()->second));
      console.clear();
      snmpBuilt = emailBuilt = 0;
      // The text of the settings file before the request; a refusal must leave it exactly as it
      // was.
      const std::string before = settings.FileText();
      PeerClient client;
      HttpRequest request = Request(c.path, "text/html");
      request.m_params = c.params;
      request.m_method = c.method;
      // Asks to keep the connection, so its closing after a refusal is the refusal's own doing.
      request.m_keepAlive = true;
      request.m_source = {"srv01:7402", source.fetchSite, source.origin, source.referer};
      const bool open = dispatcher.HandleCgi(&client, request, responseLock);
      const bool refused = c.changes && source.reason[0] != '\0';
      if (!refused) {
        EXPECT_EQ(client.StatusLine(), "HTTP/1.0 200 OK");
        EXPECT_TRUE(open);
        // Looks only for a refusal, because some served requests print other lines, such as the
        // fatal text for SetSnmp asked for as a page.
        EXPECT_EQ(console.find("Refused"), std::string::npos) << console;
        continue;
      }
      EXPECT_EQ(client.StatusLine(), "HTTP/1.0 403 Forbidden");
      EXPECT_FALSE(open);
      EXPECT_EQ(client.Header("Connection"), "close");
      EXPECT_EQ(client.Header("Content-Type"), "text/html");
      EXPECT_EQ(client.Header("X-Frame-Options"), "DENY");
      // Refused before any page is built, so not even a "func" name asked
      // for as a page (which has no builder) gets as far as the fatal text.
      EXPECT_EQ(console, "Refused a change from another site: client 192.0.2.50, page " +
                             std::string(c.shown) + ", " + source.reason + "\n");
      EXPECT_EQ(settings.FileText(), before);
      // A sum of zero proves that neither builder ran.
      EXPECT_EQ(snmpBuilt + emailBuilt, 0);
    }
  }
}

TEST_F(CrossSiteTest, APortChangeFromTheOwnSiteIsStored) {
  CapturingClient client;
  HttpRequest request = Request("controllers.cgi");
  request.m_params = {{"controller_httpport_0", "8080"}};
  // Both headers agree that the request comes from the console's own page.
  request.m_source = {"srv01:7402", "same-origin", "http://srv01:7402", std::nullopt};
  dispatcher.HandleCgi(&client, request, responseLock);
  uint16_t port = 0;
  ASSERT_TRUE(settings.store.GetShort("/root/controller0", "httpport", &port));
  EXPECT_EQ(port, 8080);
}

TEST_F(CrossSiteTest, TheRefusalPageSaysWhyWithTheReasonEscaped) {
  CapturingClient client;
  HttpRequest request = Request("controllers.cgi");
  // The line break in "func" would split the console line in two if it were printed as it is.
  request.m_params = {{"controller_httpport_0", "8080"}, {"func", "a\nb"}};
  // An Origin that cannot be read counts as another site. It holds each of the four characters
  // that EscapeHtml replaces.
  request.m_source = {"srv01:7402", std::nullopt, "http://<b>&\"x", std::nullopt};
  dispatcher.HandleCgi(&client, request, responseLock);
  EXPECT_EQ(client.Body(),
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Request refused</title>"
            "</head>\n<body><h1>Request refused</h1>\n<p>This request would change the settings "
            "of the QVR Inband Management Server, but the browser sent it from a page of another "
            "site, so nothing was changed. (Origin &quot;http://&lt;b&gt;&amp;&quot;x&quot; "
            "cannot be read)</p>\n<p>To make the change, open the <a href=\"controllers.cgi\">"
            "console</a> itself and use its forms.</p>\n</body></html>\n");
  // The length must count the escaped text, which is longer than the reason itself.
  EXPECT_EQ(std::stoul(client.Header("Content-Length")), client.Body().size());
  // The console line is one line, whatever the request carried.
  EXPECT_EQ(console,
            "Refused a change from another site: client unknown, page controllers.cgi?func=a?b, "
            "Origin \"http://<b>&\"x\" cannot be read\n");
}

TEST_F(CrossSiteTest, RenderedPagesForbidFramingAndTheDocumentKeepsItsHeaders) {
  // The names in the order of sending. Comparing whole lists also catches an extra header, such as
  // a cookie on a plain page.
  const std::vector<std::string> plain = {"Date",           "Server",     "Accept-Ranges",
                                          "Content-Length", "Connection", "Content-Type"};
  std::vector<std::string> framed = plain;
  // A rendered page has the same headers with three more at the end.
  framed.insert(framed.end(),
                {"X-Frame-Options", "Content-Security-Policy", "X-Content-Type-Options"});
  CapturingClient html;
  HttpRequest htmlRequest = Request("controllers.cgi", "text/html");
  dispatcher.HandleCgi(&html, htmlRequest, responseLock);
  EXPECT_EQ(HeaderNames(html.sent), framed);
  EXPECT_EQ(html.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(html.Header("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(html.Header("X-Content-Type-Options"), "nosniff");

  CapturingClient xml;
  HttpRequest xmlRequest = Request("controllers.cgi");
  dispatcher.HandleCgi(&xml, xmlRequest, responseLock);
  EXPECT_EQ(HeaderNames(xml.sent), plain);
  EXPECT_EQ(xml.Body(), kControllersXml);
}

// The console with its access rules, as the service builds it, over fake
// accounts.
class ConsoleAccessPagesTest : public CgiDispatcherTest {
 protected:
  // No test of this fixture moves the clock, so a wait is reported at its full length.
  FakeClock clock;
  FakeUserAccounts accounts;

  ConsoleAccessPagesTest() {
    ConsoleHostNames::Sources names;
    // The same name as in the Host header that Request sets, so these requests address the console
    // by a name it knows.
    names.hostName = [] { return std::optional<std::string>("srv01"); };
    // The line of the access rules goes to the same text as the dispatcher's own; its level is
    // dropped because no test looks at it.
    dispatcher.SetAccess(std::make_unique<ConsoleAccess>(
        accounts, ConsoleHostNames(std::move(names)),
        [this](int, const std::string& line) { console += line; }, clock));
    // Replaces the default that prints to standard output, so the lines about changes can be
    // compared too.
    dispatcher.SetAuditSink([this](const std::string& line) { console += line; });
  }

  // Takes its address from the test, since the rules treat this host and other hosts differently.
  class Client : public CapturingClient {
   public:
    explicit Client(std::string address) : m_address(std::move(address)) {}
    std::string PeerAddress() override { return m_address; }

   private:
    std::string m_address;
  };

  // The response to `request` from a client at `address`.
  std::string Send(HttpRequest request, const std::string& address = "127.0.0.1") {
    Client client(address);
    // The origin check needs the console's own host, which must agree with the Host header of the
    // request.
    request.m_source.host = request.m_host;
    dispatcher.HandleCgi(&client, request, responseLock);
    return client.sent;
  }

  static std::string StatusOf(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
  }
  static std::string HeaderOf(const std::string& response, const std::string& name) {
    // Borrows the header parser of CapturingClient by giving it the text as if it had been sent
    // there.
    CapturingClient parsed;
    parsed.sent = response;
    return parsed.Header(name);
  }
};

TEST_F(ConsoleAccessPagesTest, WithoutAccountsChangesComeOnlyFromThisHostAndAreLogged) {
  HttpRequest change = Request("controllers.cgi");
  // "func" means nothing to this page; it is there to show how the console lines name it.
  change.m_params = {{"controller_httpport_0", "8080"}, {"func", "x"}};
  const std::string before = settings.FileText();
  // No account exists at this point, so a change from another host is refused and the answer names
  // the command that adds one.
  const std::string refused = Send(change, "192.0.2.50");
  EXPECT_EQ(StatusOf(refused), "HTTP/1.0 403 Forbidden");
  EXPECT_NE(refused.find("qvrlbnsvr -adduser NAME"), std::string::npos) << refused;
  EXPECT_EQ(settings.FileText(), before);
  // Compares the start only; the explanation behind the comma is the message of the access rules.
  EXPECT_EQ(console.rfind("Refused a request: client 192.0.2.50, page controllers.cgi?func=x, ", 0),
            0u)
      << console;

  console.clear();
  // The same request from this host passes, so the address alone made the difference.
  EXPECT_EQ(StatusOf(Send(change)), "HTTP/1.0 200 OK");
  uint16_t port = 0;
  ASSERT_TRUE(settings.store.GetShort("/root/controller0", "httpport", &port));
  EXPECT_EQ(port, 8080);
  // "func" stands behind the page name and not among the fields, and the new value 8080 is not
  // written.
  EXPECT_EQ(console,
            "Change by local, client 127.0.0.1, page controllers.cgi?func=x: "
            "controller_httpport_0\n");
  console.clear();
  // Showing a page stays open to other hosts as long as there is no account.
  EXPECT_EQ(StatusOf(Send(Request("controllers.cgi"), "192.0.2.50")), "HTTP/1.0 200 OK");
  EXPECT_EQ(console, "") << "showing a page is no change";
}

TEST_F(ConsoleAccessPagesTest, ABrowserSignsInAndOutWithTheSessionCookie) {
  // From the first account on, even a client on this host has to sign in.
  accounts.Set("admin", "s3cret");
  const std::string form = Send(Request("email.cgi", "text/html"));
  EXPECT_EQ(StatusOf(form), "HTTP/1.0 200 OK");
  EXPECT_EQ(HeaderOf(form, "Cache-Control"), "no-store");
  EXPECT_NE(form.find("id=\"signin-form\""), std::string::npos) << form;
  // The page asked for travels in the form, and the redirect below leads back to it.
  EXPECT_NE(form.find("name=\"next\" value=\"email.cgi\""), std::string::npos) << form;

  HttpRequest signIn = Request(kSignInPage, "text/html");
  signIn.m_method = kMethodPost;
  signIn.m_params = {{"user", "admin"}, {"password", "s3cret"}, {"next", "email.cgi"}};
  const std::string signedIn = Send(signIn);
  EXPECT_EQ(StatusOf(signedIn), "HTTP/1.0 303 See Other");
  EXPECT_EQ(HeaderOf(signedIn, "Location"), "email.cgi");
  const std::string cookie = HeaderOf(signedIn, "Set-Cookie");
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
  // There is no line about a change, although a posted sign-in counts as one: the redirect is
  // answered before PrintChange is reached.
  EXPECT_EQ(console, "User admin signed in, client 127.0.0.1\n");

  HttpRequest page = Request("controllers.cgi", "text/html");
  // A browser sends back only the name and value, so the attributes from the first semicolon on
  // are cut off.
  page.m_cookie = cookie.substr(0, cookie.find(';'));
  const std::string shown = Send(page);
  EXPECT_EQ(StatusOf(shown), "HTTP/1.0 200 OK");
  EXPECT_NE(shown.find("<span id=\"user\">admin</span>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("href=\"signout.cgi\""), std::string::npos) << shown;

  HttpRequest signOut = Request(kSignOutPage, "text/html");
  signOut.m_cookie = page.m_cookie;
  // Max-Age=0 in the answer makes the browser drop its cookie.
  const std::string out = Send(signOut);
  EXPECT_NE(HeaderOf(out, "Set-Cookie").find("Max-Age=0"), std::string::npos) << out;
  EXPECT_NE(out.find("You have signed out."), std::string::npos) << out;
  // Sends the old cookie once more: the session must have ended on the server, not only in the
  // browser.
  EXPECT_NE(Send(page).find("id=\"signin-form\""), std::string::npos);
  EXPECT_EQ(console.find("s3cret"), std::string::npos) << console;
}

TEST_F(ConsoleAccessPagesTest, AScriptIsAskedForBasicCredentials) {
  accounts.Set("admin", "s3cret");
  // The request does not ask for HTML, so the answer is a 401 challenge in place of the sign-in
  // form.
  const std::string asked = Send(Request("controllers.cgi"));
  EXPECT_EQ(StatusOf(asked), "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(HeaderOf(asked, "WWW-Authenticate"), "Basic realm=\"qvrlbnsvr\", charset=\"UTF-8\"");
  HttpRequest withBasic = Request("controllers.cgi");
  withBasic.m_authorization = "Basic " + Base64EncodeText("admin:s3cret");
  withBasic.m_params = {{"controller_httpport_0", "8081"}};
  const std::string served = Send(withBasic);
  EXPECT_EQ(StatusOf(served), "HTTP/1.0 200 OK");
  // The offset of 4 skips the empty line, so the check applies to the first characters of the
  // body.
  EXPECT_EQ(served.substr(served.find("\r\n\r\n") + 4).rfind("<?xml", 0), 0u) << served;
  // The line names the account from the credentials, in place of the local user seen without
  // accounts.
  EXPECT_EQ(console,
            "Change by admin, client 127.0.0.1, page controllers.cgi: controller_httpport_0\n");
  // The credentials are still right; only the address has changed, and the connection is not
  // encrypted.
  const std::string remote = Send(withBasic, "192.0.2.50");
  EXPECT_EQ(StatusOf(remote), "HTTP/1.0 403 Forbidden") << "no credentials over plain HTTP";
}

TEST_F(ConsoleAccessPagesTest, TooManyFailuresAreAnsweredWithTheWait) {
  accounts.Set("admin", "s3cret");
  HttpRequest wrong = Request("controllers.cgi");
  wrong.m_authorization = "Basic " + Base64EncodeText("admin:guess");
  // The failures up to the limit are answered as usual; only the request after them meets the
  // wait.
  for (int i = 0; i < SignInThrottle::kFailuresBeforeWait; ++i) {
    EXPECT_EQ(StatusOf(Send(wrong)), "HTTP/1.0 401 Unauthorized");
  }
  const std::string waiting = Send(wrong);
  EXPECT_EQ(StatusOf(waiting), "HTTP/1.0 429 Too Many Requests");
  // The wait is given in seconds, as the header demands.
  EXPECT_EQ(HeaderOf(waiting, "Retry-After"), "60");
}

// A page's slow step runs before the console's locks are taken: another
// request is answered meanwhile.
TEST_F(ConsoleAccessPagesTest, ASlowStepHoldsUpNoOtherRequest) {
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, so that the step can wait on it through a reference without using up the only result.
  std::shared_future<void> released = release.get_future().share();
  dispatcher.SetPageBuilder(kCgiEmail, [](const HttpRequest&) {
    return OtherPage("email.xml", "EMAIL Management");
  });
  dispatcher.SetSlowStep(kCgiEmail, [&](const HttpRequest&) -> CgiDispatcher::PageFinisher {
    // A promise can be set only once, so the step must run exactly once in this test; a second
    // call would throw.
    entered.set_value();
    released.wait();
    // Returns the part that builds the page, which HandleCgi calls later under the console's
    // locks.
    return [] { return OtherPage("email.xml", "EMAIL Management"); };
  });
  std::string slowAnswer;
  std::thread slow([&] { slowAnswer = Send(Request("email.cgi")); });
  // The second request must not start before the step is under way, or the test would prove
  // nothing.
  entered.get_future().wait();
  // If the step ran under the locks, this call would hang, because the release comes only after
  // it.
  EXPECT_EQ(StatusOf(Send(Request("controllers.cgi"))), "HTTP/1.0 200 OK");
  release.set_value();
  // The join comes before `slowAnswer` is read, since the other thread writes it without a lock.
  slow.join();
  EXPECT_EQ(StatusOf(slowAnswer), "HTTP/1.0 200 OK");
}

}  // namespace
}  // namespace qv
