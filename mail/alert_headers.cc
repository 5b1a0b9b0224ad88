/*
 * Turns a mail's level bits and controller number into header lines.
 */
#include "mail/alert_headers.h"

namespace qv {

std::string MailLevelName(uint8_t levelBit) {
  // Tested from the highest bit down: 6 (4 and 2) gives "Error", 3 gives "Warning".
  if (levelBit & 4) return "Error";
  if (levelBit & 2) return "Warning";
  return "Information";
}

std::string AlertHeaders(const MailMessage& message) {
  std::string headers = "X-Qvrlbn-Level: " + MailLevelName(message.levelBit) + "\r\n";
  if (message.controller != 0) {
    headers += "X-Qvrlbn-Controller: " + std::to_string(message.controller) + "\r\n";
  }
  if (message.levelBit & 4) headers += "Importance: high\r\nX-Priority: 1\r\n";
  return headers;
}

}  // namespace qv
