#pragma once

namespace qv {

// Mails one controller event (level letter, text). Threading: called on the notify thread.
class EventMailer { public: virtual ~EventMailer() = default; virtual void NotifyEvent(int level, const char* text) = 0; };

}  // namespace qv
