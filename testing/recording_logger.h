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
// Threading: any thread may log; `m_mutex` guards the record.
class RecordingLogger : public Logger {
 public:
  using Entry = std::pair<int, std::string>;

  bool Write(int level, const char* text) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_entries.emplace_back(level, text != nullptr ? text : "");
    return true;
  }

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_entries;
  }

  bool Contains(int level, const std::string& text) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    for (const Entry& entry : m_entries) {
      if (entry.first == level && entry.second == text) return true;
    }
    return false;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
};

}  // namespace qv
