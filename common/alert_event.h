#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv {

// When an alert happened, as its source tells it: a controller's packed date
// (its own clock, zone unknown) or the service's clock in UTC. The fields
// are as the source gave them; no range test is made.
// Threading: a plain value.
struct AlertTime {
  int year = 2000;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  bool isUtc = false;  // false: the zone is not known
  bool operator==(const AlertTime&) const = default;
};

// `when` in UTC.
AlertTime UtcAlertTime(std::chrono::system_clock::time_point when);

// One alert for the operator, as the notifiers take it: a controller's event
// or one that the service raises itself (a controller that stops answering).
// Threading: a plain value.
struct AlertEvent {
  int level = 'I';          // level letter: 'I', 'W' or 'E'
  uint32_t controller = 0;  // the controller's number counted from 1; 0: none
  AlertTime time;
  std::string text;  // the text alone
  std::string line;  // the whole line: what sysDescr.0 and the mail body carry
  bool operator==(const AlertEvent&) const = default;
};

}  // namespace qv
