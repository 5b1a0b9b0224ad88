/*
 * Plays the client side of the web interface: requests go in through Deliver and answers are read
 * back through Collect. Most checks pass through one helper that splits the input and gathers the
 * output, so they cover both parsing and resuming. A table of requests is tried at every split
 * point, and separate tests cover the page content, HEAD, incomplete input, oversized headers and
 * surplus bytes. Events are observed through a sink that records them.
 */
#include "emulator/builtin_web_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

// An event as the sink received it. The defaulted comparison lets whole lists be compared, which
// checks number, order and content together.
struct Raised {
  char level;
  std::string text;
  bool operator==(const Raised&) const = default;
};

// Feeds `request` in two pieces split at `split`, then collects the whole
// answer in pieces of `piece` bytes until the interface ends.
std::string Converse(BuiltinWebInterface& web, const std::string& request,
                     size_t split, size_t piece = 7) {
  // A split of 0 or of the full size makes one of the two pieces empty, so an empty Deliver is
  // exercised too.
  EXPECT_TRUE(web.Deliver(request.data(), split));
  EXPECT_TRUE(web.Deliver(request.data() + split, request.size() - split));
  std::string answer;
  std::vector<char> buffer(piece);
  // The bound turns an interface that never reports its end into a test failure instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    long count = web.Collect(buffer.data(), buffer.size());
    if (count < 0) return answer;
    // The request is complete by now, so 0, which means "not yet", would be wrong at this point.
    EXPECT_GT(count, 0) << "a complete request is answered at once";
    answer.append(buffer.data(), static_cast<size_t>(count));
  }
  ADD_FAILURE() << "the answer never ended";
  return answer;
}

std::string StatusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string Body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  // Without a blank line there is no body to speak of, so the answer counts as having an empty
  // one.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(BuiltinWebInterfaceTest, AnswersEachRequestWhateverTheSplit) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    std::string body_contains;
    std::vector<Raised> raised;
  };
  // The encoded form covers both escapes: '+' stands for a blank and %21 for '!', so the sink
  // should get "Fan 1 slow!".
  const std::string form = "level=W&text=Fan+1+slow%21";
  // Several cases sit just past a rule. The long text has 201 characters against a limit of 200,
  // and the large body announces 9000 bytes against 8192. In the last case the length line follows
  // the blank line, so it must not be read as a header: the body counts as empty and the answer is
  // 400, where reading it would give 413.
  const std::vector<Case> cases = {
      {"status page", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
       "QV-RAID 8i (port 2)", {}},
      {"status page by name, bare line ends", "GET /index.html HTTP/1.1\nHost: x\n\n",
       "HTTP/1.0 200 OK", "<table id=\"disks\">", {}},
      {"event by form post",
       "POST /event HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
       "HTTP/1.0 200 OK", "Queued W: Fan 1 slow!", {{'W', "Fan 1 slow!"}}},
      {"event by query", "GET /event?text=Disk%203%20failed&level=E HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK", "Queued E: Disk 3 failed", {{'E', "Disk 3 failed"}}},
      {"event text is escaped on the page",
       "GET /event?level=I&text=%3Cb%3E HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
       "Queued I: &lt;b&gt;", {{'I', "<b>"}}},
      {"unknown level", "GET /event?level=X&text=t HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "needs a level", {}},
      {"missing text", "GET /event?level=I HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "needs a level", {}},
      {"text of blanks only", "GET /event?level=I&text=+++ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "", {}},
      {"text with a zero byte", "GET /event?level=I&text=a%00b HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "", {}},
      {"broken escape", "GET /event?level=I&text=a%2 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "", {}},
      {"text too long",
       "GET /event?level=I&text=" + std::string(201, 'a') + " HTTP/1.0\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "", {}},
      {"unknown page", "GET /setup.cgi HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", "", {}},
      {"wrong method", "DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", "", {}},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.0 400 Bad Request", "", {}},
      {"relative target", "GET index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", "", {}},
      {"bad content length", "POST /event HTTP/1.0\r\nContent-Length: -4\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "", {}},
      {"body too large", "POST /event HTTP/1.0\r\nContent-Length: 9000\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large", "", {}},
      {"body lines are not headers",
       "POST /event HTTP/1.0\r\n\r\nContent-Length: 9000\r\n\r\n",
       "HTTP/1.0 400 Bad Request", "needs a level", {}},
  };
  for (const auto& c : cases) {
    // Both ends are included, so an 18-byte request runs 19 times, with cuts inside the request
    // line, the line ends and the body.
    for (size_t split = 0; split <= c.request.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      std::vector<Raised> raised;
      // Each run needs a fresh object, because an interface that has answered ignores further
      // input.
      BuiltinWebInterface web(FirmwareProfile::ForPort(2),
                              [&raised](char level, const std::string& text) {
                                raised.push_back({level, text});
                              });
      std::string answer = Converse(web, c.request, split);
      ASSERT_EQ(StatusLine(answer), c.status);
      EXPECT_NE(Body(answer).find(c.body_contains), std::string::npos);
      // The announced length must equal the body actually received, which also shows that no bytes
      // were lost or repeated between the small Collect pieces.
      EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(Body(answer).size()) +
                            "\r\n"),
                std::string::npos);
      // Refused requests expect an empty list, so this also proves that they raised nothing.
      EXPECT_EQ(raised, c.raised);
    }
  }
}

TEST(BuiltinWebInterfaceTest, StatusPageShowsModelVolumesDisksAndTheEventForm) {
  FirmwareProfile profile;
  // The angle brackets here and the ampersand in the disk name show whether profile text is
  // escaped on the page.
  profile.model = "Model <X>";
  profile.firmware = "1.0";
  profile.volumes = {{"Vol A", "RAID 6", 100, "Rebuilding"}};
  profile.disks = {{3, "Disk & Co", 50, "Failed"}};
  BuiltinWebInterface web(profile, nullptr);
  std::string body = Body(Converse(web, "GET / HTTP/1.0\r\n\r\n", 0, 2048));
  for (const char* part : {"Model &lt;X&gt;", "<td>Vol A</td><td>RAID 6</td><td>100</td>"
                           "<td>Rebuilding</td>",
                           "<td>3</td><td>Disk &amp; Co</td><td>50</td><td>Failed</td>",
                           "<form method=\"POST\" action=\"/event\">", "name=\"level\"",
                           "name=\"text\""}) {
    EXPECT_NE(body.find(part), std::string::npos) << part;
  }
}

TEST(BuiltinWebInterfaceTest, HeadGetsTheHeadersOnly) {
  BuiltinWebInterface web(FirmwareProfile::ForPort(0), nullptr);
  std::string answer = Converse(web, "HEAD / HTTP/1.0\r\n\r\n", 0);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(answer), "");
  // The answer must end with the blank line itself, so the headers are complete although no page
  // follows.
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
}

TEST(BuiltinWebInterfaceTest, NothingIsReadyUntilTheRequestIsComplete) {
  BuiltinWebInterface web(FirmwareProfile::ForPort(0), nullptr);
  char buffer[64];
  EXPECT_EQ(web.Collect(buffer, sizeof buffer), 0);
  // The last header line is finished but the blank line is missing, so the two bytes delivered
  // later are exactly what completes the request.
  std::string partial = "GET / HTTP/1.0\r\nHost: a\r\n";
  web.Deliver(partial.data(), partial.size());
  EXPECT_EQ(web.Collect(buffer, sizeof buffer), 0);
  web.Deliver("\r\n", 2);
  EXPECT_GT(web.Collect(buffer, sizeof buffer), 0);
}

TEST(BuiltinWebInterfaceTest, EndlessHeaderIsRefusedInsteadOfBuffered) {
  BuiltinWebInterface web(FirmwareProfile::ForPort(0), nullptr);
  // Each filler line is 1012 bytes. With the 16-byte request line, 16 of them reach 16208, still
  // within 16384, so the loop adds a 17th and stops at 17220 with no blank line sent.
  std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  std::string request = "GET / HTTP/1.0\r\n";
  while (request.size() <= BuiltinWebInterface::kMaxHeaderBytes) request += line;
  std::string answer = Converse(web, request, 0, 4096);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 431 Request Header Fields Too Large");
}

TEST(BuiltinWebInterfaceTest, BytesAfterTheAnswerAreIgnored) {
  int raised = 0;
  BuiltinWebInterface web(FirmwareProfile::ForPort(0),
                          [&raised](char, const std::string&) { ++raised; });
  std::string two = "GET /event?level=I&text=a HTTP/1.0\r\n\r\n"
                    "GET /event?level=I&text=b HTTP/1.0\r\n\r\n";
  // Splitting at the full size puts both requests into a single Deliver, so the second must be
  // dropped along with the cleared input rather than parsed as a new request.
  Converse(web, two, two.size());
  EXPECT_EQ(raised, 1);
}

}  // namespace
}  // namespace qv
