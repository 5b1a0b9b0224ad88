#pragma once

// The console's "metrics" page: the service's figures in the Prometheus
// text exposition format 0.0.4, for a Prometheus server to scrape.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/service_metrics.h"

namespace qv {

inline constexpr char kMetricsPageName[] = "metrics";
inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// What the page shows of one controller that was found.
struct MetricsController {
  uint32_t port = 0;  // SCSI port number
  uint8_t pathId = 0;
  uint8_t targetId = 0;
  std::string vendor;  // INQUIRY identification, blanks at the end removed
  std::string product;
  std::string revision;
  bool isAnswering = true;
};

// Writes the page from the figures as they are at the moment of the call.
// It sends nothing to a controller and takes no lock: the controllers'
// facts come from `controllers`, which must answer the same way (the
// channel's table and its atomic answering marks).
//
// Threading: Text may run on any thread, several at once; the sources must
// outlive the page.
class MetricsPage {
 public:
  using ControllerList = std::function<std::vector<MetricsController>()>;
  using WallClock = std::function<int64_t()>;  // seconds since 1970 (UTC)

  MetricsPage(const ServiceMetrics& metrics, ControllerList controllers, std::string version,
              WallClock wallClock = {});

  std::string Text() const;

  // `value` as a label value of the text format: backslash, double quote
  // and line feed escaped; bytes outside printable ASCII become '?', so
  // the page stays UTF-8 whatever a device reports.
  static std::string LabelValue(const std::string& value);

 private:
  const ServiceMetrics& m_metrics;
  const ControllerList m_controllers;
  const std::string m_version;
  const WallClock m_wallClock;
};

}  // namespace qv
