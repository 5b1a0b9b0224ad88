#pragma once

#include "common/alert_event.h"

namespace qv {

// Where the notify manager hands every accepted controller event for mailing;
// the mail notifier implements it and decides by level whether and to whom
// the event goes.
//
// Threading: called on the notify thread only, one event at a time; the
// mail notifier queues the mail and returns at once.
class EventMailer {
 public:
  virtual ~EventMailer() = default;
  // `level` is the event's level letter ('I', 'W' or 'E'), `text` the dated
  // event line.
  virtual void NotifyEvent(int level, const char* text) = 0;
  // One alert with its parts; a mailer that makes nothing of them mails
  // its level and line.
  virtual void NotifyAlert(const AlertEvent& alert) {
    NotifyEvent(alert.level, alert.line.c_str());
  }
};

}  // namespace qv
