#include "notify/controller_alerts.h"

#include <cstdio>

#include "common/hex_escaped_text.h"

namespace qv {

AlertEvent ControllerAlerts::Answering(const ControllerChannel::AnsweringChange& change,
                                       const ControllerIdentity& identity,
                                       const AlertTime& now) {
  const uint32_t number = change.index + 1;
  char head[96];
  std::snprintf(head, sizeof(head), "Controller %u (port %u, path %u, target %u) is ", number,
                identity.port, static_cast<unsigned>(identity.pathId),
                static_cast<unsigned>(identity.targetId));
  if (change.answering) return Make('I', number, head + std::string("answering again"), now);
  return Make('E', number, head + std::string("not answering: ") + change.cause, now);
}

AlertEvent ControllerAlerts::NotFound(uint32_t number,
                                      const ControllerIdentity& identity,
                                      const AlertTime& now) {
  char address[64];
  std::snprintf(address, sizeof(address), " at port %u, target %u), found at the last start, "
                "was not found", identity.port, static_cast<unsigned>(identity.targetId));
  // The product text came from a device: it is shown, never obeyed.
  return Make('E', number,
              "Controller " + std::to_string(number) + " (" + HexEscapedText(identity.product) +
                  address,
              now);
}

AlertEvent ControllerAlerts::Make(int level, uint32_t number, std::string text,
                                  const AlertTime& now) {
  AlertEvent alert;
  alert.level = level;
  alert.controller = number;
  alert.time = now;
  char head[80];
  std::snprintf(head, sizeof(head), "At %04d-%02d-%02d %02d:%02d:%02d Controller %u:\r\n ",
                now.year, now.month, now.day, now.hour, now.minute, now.second, number);
  alert.line = head + text;
  alert.text = std::move(text);
  return alert;
}

}  // namespace qv
