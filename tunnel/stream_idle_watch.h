#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "net/client_session.h"
#include "platform/clock.h"

namespace qv {

// The idle limit of relayed streams, and the activity they report to their
// sessions. Each move of bytes either way (the connect message, browser
// bytes written to the firmware, firmware bytes sent to the browser) is
// bracketed by a Transfer, which stamps the session: the stream is busy
// while a transfer runs and quiet from its end on. A stream quiet for the
// limit is over: the tunnel then ends it cleanly, as if the browser had
// closed. Times are taken on the clock the handler pauses on.
//
// Threading: one watch serves every connection of a handler; the limit is an
// atomic, the sessions lock themselves.
class StreamIdleWatch {
 public:
  // Long enough for a command-line session on the controller.
  static constexpr std::chrono::milliseconds kDefaultLimit = std::chrono::minutes(15);

  // Brackets one move of bytes; the session is stamped at both ends.
  class [[nodiscard]] Transfer {
   public:
    Transfer(const StreamIdleWatch& watch, ClientSession& session, ClientSession::Flow flow,
             uint64_t bytes = 0);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

   private:
    const StreamIdleWatch& m_watch;
    ClientSession& m_session;
  };

  // `clock` (not owned) must outlive the watch.
  explicit StreamIdleWatch(Clock& clock) : m_clock(clock) {}

  void SetLimit(std::chrono::milliseconds limit) { m_limitMs = limit.count(); }
  std::chrono::milliseconds Limit() const { return std::chrono::milliseconds(m_limitMs.load()); }

  // The connect message.
  Transfer Connecting(ClientSession& session) const {
    return Transfer(*this, session, ClientSession::Flow::kConnect);
  }
  // Firmware bytes to the browser.
  Transfer Moving(ClientSession& session) const {
    return Transfer(*this, session, ClientSession::Flow::kToBrowser);
  }
  // `bytes` of the browser's to the firmware, whose answer is then awaited.
  Transfer MovingFromBrowser(ClientSession& session, uint64_t bytes) const {
    return Transfer(*this, session, ClientSession::Flow::kFromBrowser, bytes);
  }
  // True when the session's stream has moved no byte for the limit and no
  // transfer runs (false before its first transfer).
  bool LimitPassed(const ClientSession& session) const;

 private:
  Clock& m_clock;  // shared, any thread
  std::atomic<long long> m_limitMs{kDefaultLimit.count()};
};

}  // namespace qv
