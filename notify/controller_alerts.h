#pragma once

#include <cstdint>
#include <string>

#include "common/alert_event.h"
#include "controller/controller_channel.h"

namespace qv {

// The alerts the service raises itself about a controller. Each names the
// controller by its number counted from 1 and its address, and its line is
// dated as an event's line ("At 20YY-MM-DD hh:mm:ss Controller N:\r\n
// text"), with the service's time (UTC).
class ControllerAlerts {
 public:
  // Error "Controller N (port P, path A, target T) is not answering: CAUSE",
  // or information "... is answering again".
  static AlertEvent Answering(const ControllerChannel::AnsweringChange& change,
                              const ControllerIdentity& identity, const AlertTime& now);
  // Error "Controller N (PRODUCT at port P, target T), found at the last
  // start, was not found", N being its number at the last start.
  static AlertEvent NotFound(uint32_t number, const ControllerIdentity& identity,
                             const AlertTime& now);

 private:
  static AlertEvent Make(int level, uint32_t number, std::string text, const AlertTime& now);
};

}  // namespace qv
