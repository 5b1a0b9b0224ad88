#pragma once

#include <cstdint>
#include <string>

namespace qv {

// One notification message for SendMail.
// Threading: a plain value.
struct MailMessage {
  uint8_t levelBit = 1;     // 1 information, 2 warning, 4 error
  uint32_t controller = 0;  // the controller's number from 1; 0: none
  std::string subject;   // empty: the default subject
  std::string body;
};

}  // namespace qv
