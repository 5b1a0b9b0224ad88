#pragma once

#include <chrono>
#include <string>

namespace qv {

class ServiceMetrics;

// How the console sends its responses; made once by the service and handed
// to the console handler and its pages.
struct WebOptions {
  // How long the sends of one response may take altogether.
  std::chrono::milliseconds sendTimeLimit{10000};
  // The folder the error pages ("HTML/...") are read from; "" is the working
  // directory. A non-empty folder without a trailing "/" gets one.
  std::string errorPageFolder;
  // How many processors the console's threads may run on; 0: not known.
  // With fewer than four, threads waiting for the response lock sleep at
  // once instead of spinning (see LockWaiting).
  unsigned processors = 0;
  // Where every response is counted by its status code; null: nowhere.
  // Must outlive the console.
  ServiceMetrics* metrics = nullptr;
};

}  // namespace qv
