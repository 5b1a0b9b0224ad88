#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mail/event_mailer.h"

namespace qv {

// An event mailer that keeps every event (level, text) instead of mailing it,
// and every alert whole.
//
// Threading: any thread; one lock guards the events.
class RecordingMailer : public EventMailer {
 public:
  void NotifyEvent(int level, const char* text) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_events.emplace_back(level, text);
  }
  void NotifyAlert(const AlertEvent& alert) override {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_alerts.push_back(alert);
    }
    NotifyEvent(alert.level, alert.line.c_str());
  }
  std::vector<AlertEvent> Alerts() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_alerts;
  }
  std::vector<std::pair<int, std::string>> Events() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<int, std::string>> m_events;
  std::vector<AlertEvent> m_alerts;
};

}  // namespace qv
