/*
 * Builds one page of metrics in the text exposition format from the program's counters and the
 * list of controllers. MetricsPage::Text takes the controller list once, then passes a single
 * Exposition through the Write functions, whose call order is the order of the page. Within each
 * of them a Family call opens a metric and the Sample calls after it add its lines, so the two
 * must stay paired. Samples about a controller carry its position in the list as the "controller"
 * label, which ties the families together.
 */
#include "console/metrics_page.h"

#include <initializer_list>
#include <utility>

namespace qv {
namespace {

using Labels = std::initializer_list<std::pair<const char*, std::string>>;

// Appends metric families in the text format: each family's HELP and TYPE
// once, then its samples.
class Exposition {
 public:
  // Must come before the family's samples, since it sets the name they are written under. The text
  // passed here is appended unescaped, so it must hold no line break.
  void Family(const char* name, const char* type, const char* help) {
    m_name = name;
    m_text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    m_text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // Writes one line from the current family name, the labels in the order given, and the value.
  // With the family qvrlbnsvr_events_total, labels controller "0" and level "error" and the value
  // 3, it appends qvrlbnsvr_events_total{controller="0",level="error"} 3. The template lets each
  // number type reach its own std::to_string overload without narrowing.
  template <typename Number>
  void Sample(Labels labels, Number value) {
    m_text.append(m_name);
    // Without labels the braces are left out entirely, so the value follows the bare name.
    if (labels.size() > 0) {
      m_text.push_back('{');
      bool first = true;
      for (const auto& [label, labelValue] : labels) {
        if (!first) m_text.push_back(',');
        first = false;
        // Only the value is escaped; label names go out as they are and must already be valid.
        m_text.append(label).append("=\"").append(MetricsPage::LabelValue(labelValue)).append("\"");
      }
      m_text.push_back('}');
    }
    m_text.append(" ").append(std::to_string(value)).append("\n");
  }

  // Moves the text out instead of copying it, so it is called last, once the page is complete.
  std::string Take() { return std::move(m_text); }

 private:
  std::string m_text;
  // Keeps the pointer, not a copy, so the name given to Family must outlive the samples; string
  // literals do.
  const char* m_name = "";
};

struct LevelName {
  EventLevel level;
  const char* name;
};

// Row order is the order of samples within a controller. A level without a row here does not
// appear on the page.
constexpr LevelName kLevels[] = {{EventLevel::kInformation, "information"},
                                 {EventLevel::kWarning, "warning"},
                                 {EventLevel::kError, "error"},
                                 {EventLevel::kOther, "other"}};

struct FailureName {
  MailFailure kind;
  const char* name;
};

// WriteMail writes a sample for each row, even at 0, so the classes are present before the first
// failure.
constexpr FailureName kMailFailures[] = {{MailFailure::kTemporary, "temporary"},
                                         {MailFailure::kSettings, "settings"},
                                         {MailFailure::kPermanent, "permanent"}};

// The version travels as a label on a constant 1, because a sample's value can only be a number.
void WriteService(Exposition& out, const ServiceMetrics& metrics, const std::string& version) {
  out.Family("qvrlbnsvr_build_info", "gauge", "The program's version; always 1.");
  out.Sample({{"version", version}}, 1);
  out.Family("qvrlbnsvr_start_time_seconds", "gauge",
             "When the program started, in seconds since 1970 (UTC).");
  out.Sample({}, metrics.StartTimeSeconds());
}

void WriteControllers(Exposition& out, const std::vector<MetricsController>& found) {
  out.Family("qvrlbnsvr_controllers", "gauge", "Controllers found at start.");
  out.Sample({}, found.size());
  out.Family("qvrlbnsvr_controller_info", "gauge",
             "Where each controller was found and what it reports itself as; always 1.");
  // The index becomes the "controller" label and is also what WriteEvents and WriteTunnels pass to
  // ServiceMetrics, so the list's order has to match the numbering used there.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const MetricsController& c = found[i];
    out.Sample({{"controller", std::to_string(i)},
                {"port", std::to_string(c.port)},
                {"path", std::to_string(c.pathId)},
                {"target", std::to_string(c.targetId)},
                {"vendor", c.vendor},
                {"product", c.product},
                {"revision", c.revision}},
               1);
  }
  out.Family("qvrlbnsvr_controller_up", "gauge",
             "1 while the controller answers, 0 from a transfer it left unanswered until it "
             "answers again.");
  for (std::size_t i = 0; i < found.size(); ++i) {
    out.Sample({{"controller", std::to_string(i)}}, found[i].isAnswering ? 1 : 0);
  }
}

void WriteEvents(Exposition& out, const ServiceMetrics& metrics, uint32_t count) {
  out.Family("qvrlbnsvr_events_total", "counter", "Controller events read, by level.");
  // Each family gets its own loop over the controllers, which keeps its samples together under its
  // header. With a count of 0 only the headers are written.
  for (uint32_t i = 0; i < count; ++i) {
    for (const LevelName& level : kLevels) {
      const uint64_t events = metrics.Events(i, level.level);
      // A letter other than I, W and E is a firmware fault: shown once seen.
      if (level.level == EventLevel::kOther && events == 0) continue;
      out.Sample({{"controller", std::to_string(i)}, {"level", level.name}}, events);
    }
  }
  out.Family("qvrlbnsvr_event_polls_total", "counter", "Polls of the controller for an event.");
  for (uint32_t i = 0; i < count; ++i) out.Sample({{"controller", std::to_string(i)}}, metrics.Polls(i));
  out.Family("qvrlbnsvr_event_poll_failures_total", "counter",
             "Polls the controller did not answer with a record.");
  for (uint32_t i = 0; i < count; ++i) {
    out.Sample({{"controller", std::to_string(i)}}, metrics.PollFailures(i));
  }
  out.Family("qvrlbnsvr_last_event_poll_timestamp_seconds", "gauge",
             "When the controller last answered a poll, in seconds since 1970 (UTC); 0 before "
             "its first answer.");
  for (uint32_t i = 0; i < count; ++i) {
    out.Sample({{"controller", std::to_string(i)}}, metrics.LastPollSuccess(i));
  }
}

void WriteTraps(Exposition& out, const ServiceMetrics& metrics) {
  // Destinations are numbered from 1, so the loops below run up to and including this number. The
  // first help text spells out "1 to 3" and has to be changed along with the constant.
  const int destinations = static_cast<int>(ServiceMetrics::kTrapDestinations);
  out.Family("qvrlbnsvr_traps_sent_total", "counter",
             "SNMP traps sent, by trap destination (1 to 3, as on the SNMP page).");
  for (int d = 1; d <= destinations; ++d) {
    out.Sample({{"destination", std::to_string(d)}}, metrics.TrapsSent(d));
  }
  out.Family("qvrlbnsvr_trap_failures_total", "counter",
             "SNMP traps that could not be sent, by trap destination.");
  for (int d = 1; d <= destinations; ++d) {
    out.Sample({{"destination", std::to_string(d)}}, metrics.TrapFailures(d));
  }
  out.Family("qvrlbnsvr_informs_pending", "gauge",
             "SNMP informs waiting for their acknowledgement, by trap destination.");
  for (int d = 1; d <= destinations; ++d) {
    out.Sample({{"destination", std::to_string(d)}}, metrics.InformsPending(d));
  }
  out.Family("qvrlbnsvr_informs_unacknowledged_total", "counter",
             "SNMP informs given up without an acknowledgement (after their retries, or to "
             "make room for newer ones), by trap destination.");
  for (int d = 1; d <= destinations; ++d) {
    out.Sample({{"destination", std::to_string(d)}}, metrics.InformsUnacknowledged(d));
  }
}

// The caller supplies the current time, which is needed only to work out the age of the oldest
// queued mail.
void WriteMail(Exposition& out, const ServiceMetrics& metrics, int64_t now) {
  out.Family("qvrlbnsvr_mail_queue_messages", "gauge", "Event mails queued for delivery.");
  out.Sample({}, metrics.MailQueueCount());
  out.Family("qvrlbnsvr_mail_oldest_queued_seconds", "gauge",
             "How long the oldest queued event mail has waited; 0 when none is queued.");
  out.Sample({}, metrics.MailOldestAge(now));
  out.Family("qvrlbnsvr_mails_delivered_total", "counter",
             "Event mails the SMTP server accepted.");
  out.Sample({}, metrics.MailsDelivered());
  out.Family("qvrlbnsvr_mail_failures_total", "counter",
             "SMTP sessions that did not deliver an event mail: temporary (retried), settings "
             "(kept until the settings change), permanent (refused by the server, dropped).");
  for (const FailureName& failure : kMailFailures) {
    out.Sample({{"class", failure.name}}, metrics.MailFailures(failure.kind));
  }
}

void WriteTunnels(Exposition& out, const ServiceMetrics& metrics, uint32_t count) {
  out.Family("qvrlbnsvr_tunnel_connections", "gauge",
             "Browser connections relayed to the controller now.");
  for (uint32_t i = 0; i < count; ++i) {
    out.Sample({{"controller", std::to_string(i)}}, metrics.TunnelConnections(i));
  }
  out.Family("qvrlbnsvr_tunnel_connections_total", "counter",
             "Browser connections relayed to the controller.");
  for (uint32_t i = 0; i < count; ++i) {
    out.Sample({{"controller", std::to_string(i)}}, metrics.TunnelConnectionsTotal(i));
  }
  out.Family("qvrlbnsvr_tunnel_bytes_total", "counter",
             "Bytes relayed through the controller's tunnel, by direction.");
  for (uint32_t i = 0; i < count; ++i) {
    // Both directions share one family and differ only in the label, so adding the two gives a
    // controller's total traffic.
    out.Sample({{"controller", std::to_string(i)}, {"direction", "to_controller"}},
               metrics.TunnelBytes(i, TunnelDirection::kToController));
    out.Sample({{"controller", std::to_string(i)}, {"direction", "from_controller"}},
               metrics.TunnelBytes(i, TunnelDirection::kFromController));
  }
}

void WriteConsole(Exposition& out, const ServiceMetrics& metrics) {
  out.Family("qvrlbnsvr_console_requests_total", "counter",
             "Responses of the web console, by HTTP status code.");
  // Walks the whole range, last code included, but writes only codes already sent: with five 200
  // responses and no 404, the page has a line for 200 alone.
  for (int code = ServiceMetrics::kFirstStatusCode; code <= ServiceMetrics::kLastStatusCode;
       ++code) {
    const uint64_t responses = metrics.ConsoleResponses(code);
    if (responses > 0) out.Sample({{"code", std::to_string(code)}}, responses);
  }
  out.Family("qvrlbnsvr_signin_failures_total", "counter",
             "Sign-ins to the console that failed (sign-in page or Basic credentials).");
  out.Sample({}, metrics.SignInFailures());
}

}  // namespace

// An empty clock is replaced by WallClockSeconds, so Text can call m_wallClock without a check.
// The controller list may stay empty, and Text tests for that.
MetricsPage::MetricsPage(const ServiceMetrics& metrics, ControllerList controllers,
                         std::string version, WallClock wallClock)
    : m_metrics(metrics),
      m_controllers(std::move(controllers)),
      m_version(std::move(version)),
      m_wallClock(wallClock ? std::move(wallClock) : WallClock(WallClockSeconds)) {}

std::string MetricsPage::Text() const {
  // Fetched once per page, so the count and the indexes agree across all families. Without a list
  // function the page shows zero controllers and still carries the other metrics.
  const std::vector<MetricsController> found =
      m_controllers ? m_controllers() : std::vector<MetricsController>{};
  const auto count = static_cast<uint32_t>(found.size());
  Exposition out;
  WriteService(out, m_metrics, m_version);
  WriteControllers(out, found);
  WriteEvents(out, m_metrics, count);
  WriteTraps(out, m_metrics);
  WriteMail(out, m_metrics, m_wallClock());
  WriteTunnels(out, m_metrics, count);
  WriteConsole(out, m_metrics);
  return out.Take();
}

std::string MetricsPage::LabelValue(const std::string& value) {
  std::string escaped;
  // A lower bound only, since every escape adds a character.
  escaped.reserve(value.size());
  for (char c : value) {
    // Gives a value from 0 to 255 whether or not char is signed, so the range test below compares
    // real byte values.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      // An unescaped quote would end the label value early.
      escaped += "\\\"";
    } else if (c == '\n') {
      // Tested before the control range, which also covers newline and would turn it into a
      // question mark.
      escaped += "\\n";
    } else if (byte < 0x20 || byte >= 0x7f) {
      escaped.push_back('?');
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace qv
