#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/logger.h"

namespace qv {

// A log sink for tests: records every message with its level instead of
// printing it.
//
// Threading: any thread may log; `mutex_` guards the record.
class RecordingLogger : public Logger {
 public:
  using Entry = std::pair<int, std::string>;

  bool Write(int level, const char* text) override {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.emplace_back(level, text != nullptr ? text : "");
    return true;
  }

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_;
  }

  bool Contains(int level, const std::string& text) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.first == level && entry.second == text) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace qv
