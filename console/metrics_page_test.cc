/*
 * Checks the text MetricsPage writes against figures that were put into a ServiceMetrics through
 * its counting calls. The fixture joins the metrics, a controller list the tests may change and a
 * fixed clock, so equal calls give an equal page. Counting has to come before the call to Text,
 * since a text already taken does not follow later counts. The tests look for exact sample lines,
 * then for series that must be absent, and last walk the whole page to check how HELP, TYPE and
 * samples follow each other.
 */
#include "console/metrics_page.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

// The line feeds are dropped and empty lines are kept: "a\n\nb" gives "a", "" and "b". An empty
// line in the page would therefore reach the family check below and fail it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so an expected value of 1 is not satisfied by a sample that reads 16.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& found : Lines(text)) {
    if (found == line) return true;
  }
  return false;
}

MetricsController Controller(uint32_t port, std::string vendor, bool answering) {
  MetricsController controller;
  controller.port = port;
  controller.pathId = 0;
  controller.targetId = 1;
  controller.vendor = std::move(vendor);
  controller.product = "RCM DEVICE";
  controller.revision = "0001";
  controller.isAnswering = answering;
  return controller;
}

// The page holds a reference to `metrics` and reads `found` through `this`, so both are declared
// before it and outlive it.
class MetricsPageTest : public ::testing::Test {
 protected:
  ServiceMetrics metrics{1798965372};
  // The second entry has port 3 but index 1: the `controller` label is the place in this list, not
  // the port.
  std::vector<MetricsController> found{Controller(0, "QVREMU", true),
                                       Controller(3, "Odd \"v\"\\\n\xC3", false)};
  // The list is copied at each call, so a test can change `found` and see it in the next Text. The
  // clock stands at 5000, which fixes each age on the page.
  MetricsPage page{metrics, [this] { return found; }, "1.2.3", [] { return int64_t{5000}; }};
};

TEST_F(MetricsPageTest, ShowsEachFigureUnderItsName) {
  metrics.CountEvent(1, 'E');
  // A poll that succeeds sets the controller's last poll time. The failed one below counts as a
  // poll and as a failure but leaves the time at 0.
  metrics.CountPoll(0, true, 4990);
  metrics.CountPoll(1, false, 4990);
  metrics.CountTrap(2, false);
  metrics.SetInformsPending(1, 4);
  metrics.CountInformUnacknowledged(3);
  // Three messages, the oldest queued at 4200; with the clock at 5000 the page shows an age of 800
  // seconds.
  metrics.MailQueued(3, 4200);
  metrics.CountMailFailure(MailFailure::kSettings);
  metrics.TunnelOpened(0);
  // Eight digits, which must appear in full: a stream's default six-digit form of a double would
  // give 1.67772e+07.
  metrics.CountTunnelBytes(0, TunnelDirection::kFromController, 16777216);
  metrics.CountConsoleResponse(401);
  metrics.CountSignInFailure();
  const std::string text = page.Text();
  // The zeros matter too: a known controller, destination or mail failure class has its series
  // before anything was counted for it.
  const char* expected[] = {
      "qvrlbnsvr_build_info{version=\"1.2.3\"} 1",
      "qvrlbnsvr_start_time_seconds 1798965372",
      "qvrlbnsvr_controllers 2",
      "qvrlbnsvr_controller_info{controller=\"0\",port=\"0\",path=\"0\",target=\"1\","
      "vendor=\"QVREMU\",product=\"RCM DEVICE\",revision=\"0001\"} 1",
      // Quote, backslash and line feed escaped; a byte outside ASCII as '?'.
      "qvrlbnsvr_controller_info{controller=\"1\",port=\"3\",path=\"0\",target=\"1\","
      "vendor=\"Odd \\\"v\\\"\\\\\\n?\",product=\"RCM DEVICE\",revision=\"0001\"} 1",
      "qvrlbnsvr_controller_up{controller=\"0\"} 1",
      "qvrlbnsvr_controller_up{controller=\"1\"} 0",
      "qvrlbnsvr_events_total{controller=\"1\",level=\"error\"} 1",
      "qvrlbnsvr_events_total{controller=\"0\",level=\"warning\"} 0",
      "qvrlbnsvr_event_polls_total{controller=\"1\"} 1",
      "qvrlbnsvr_event_poll_failures_total{controller=\"1\"} 1",
      "qvrlbnsvr_last_event_poll_timestamp_seconds{controller=\"0\"} 4990",
      "qvrlbnsvr_last_event_poll_timestamp_seconds{controller=\"1\"} 0",
      "qvrlbnsvr_traps_sent_total{destination=\"3\"} 0",
      "qvrlbnsvr_trap_failures_total{destination=\"2\"} 1",
      "# TYPE qvrlbnsvr_informs_pending gauge",
      "qvrlbnsvr_informs_pending{destination=\"1\"} 4",
      "qvrlbnsvr_informs_pending{destination=\"2\"} 0",
      "# TYPE qvrlbnsvr_informs_unacknowledged_total counter",
      "qvrlbnsvr_informs_unacknowledged_total{destination=\"3\"} 1",
      "qvrlbnsvr_mail_queue_messages 3",
      "qvrlbnsvr_mail_oldest_queued_seconds 800",
      "qvrlbnsvr_mails_delivered_total 0",
      "qvrlbnsvr_mail_failures_total{class=\"settings\"} 1",
      "qvrlbnsvr_mail_failures_total{class=\"permanent\"} 0",
      "qvrlbnsvr_tunnel_connections{controller=\"0\"} 1",
      "qvrlbnsvr_tunnel_connections_total{controller=\"1\"} 0",
      "qvrlbnsvr_tunnel_bytes_total{controller=\"0\",direction=\"from_controller\"} 16777216",
      "qvrlbnsvr_tunnel_bytes_total{controller=\"0\",direction=\"to_controller\"} 0",
      "qvrlbnsvr_console_requests_total{code=\"401\"} 1",
      "qvrlbnsvr_signin_failures_total 1",
  };
  for (const char* line : expected) EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
}

// Series that would only say "nothing" are left out: the unusual level
// letter until one is seen, status codes never sent, controllers not found.
TEST_F(MetricsPageTest, LeavesOutWhatHasNotHappened) {
  // Controller 1 leaves the list, yet an event is counted for it next. That count alone must not
  // bring its label onto the page.
  found.resize(1);
  metrics.CountEvent(1, 'E');
  std::string text = page.Text();
  EXPECT_EQ(text.find("level=\"other\""), std::string::npos);
  EXPECT_EQ(text.find("code=\""), std::string::npos);
  EXPECT_EQ(text.find("controller=\"1\""), std::string::npos);
  metrics.CountEvent(0, '?');
  // Needs a fresh Text, as `text` still holds the page from before the '?' event.
  EXPECT_TRUE(HasLine(page.Text(), "qvrlbnsvr_events_total{controller=\"0\",level=\"other\"} 1"));
}

// Every sample follows the HELP and TYPE of its family, each given once,
// and counters (only they) end in _total.
TEST_F(MetricsPageTest, EveryFamilyHasItsHelpAndTypeOnce) {
  // Without a response the code-labelled family would have no sample to check.
  metrics.CountConsoleResponse(200);
  std::set<std::string> helped;
  std::set<std::string> typed;
  // Both outlive the loop's turns: they keep the latest TYPE line, which the samples after it are
  // compared with.
  std::string family;
  std::string type;
  for (const std::string& line : Lines(page.Text())) {
    std::istringstream words(line);
    std::string first, name;
    words >> first;
    if (first == "#") {
      std::string kind;
      words >> kind >> name;
      auto& seen = kind == "HELP" ? helped : typed;
      EXPECT_TRUE(seen.insert(name).second) << "twice: " << line;
      if (kind == "TYPE") {
        words >> type;
        family = name;
        // The length test comes first because size() - 6 would wrap round for a shorter name and
        // make substr throw.
        const bool total = name.size() > 6 && name.substr(name.size() - 6) == "_total";
        EXPECT_EQ(total, type == "counter") << line;
      }
      continue;
    }
    // Without labels find gives npos and the whole word is the name. A blank inside a label value,
    // as in "RCM DEVICE", cuts the word only after the brace, so the name stays whole.
    name = first.substr(0, first.find('{'));
    EXPECT_EQ(name, family) << line;
    EXPECT_TRUE(helped.count(name)) << line;
    EXPECT_EQ(name.rfind("qvrlbnsvr_", 0), 0u) << line;
  }
  // Catches a family that has a HELP line but no TYPE line, or the reverse, even when it has no
  // samples.
  EXPECT_EQ(helped, typed);
}

}  // namespace
}  // namespace qv
