#pragma once

#include <cstdint>
#include <string>

#include "mail/mail_message.h"

namespace qv {

// The level's name as the mail's headers (and the subject's tag) give it:
// "Information", "Warning" or "Error" (the highest bit set; none:
// "Information").
std::string MailLevelName(uint8_t levelBit);

// The headers that let a mail filter sort an alert without reading its
// text, each line ending in CR LF: X-Qvrlbn-Level, X-Qvrlbn-Controller (only
// for a mail about a controller), and for an error Importance: high and
// X-Priority: 1.
std::string AlertHeaders(const MailMessage& message);

}  // namespace qv
