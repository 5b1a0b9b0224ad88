#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace qv {

// The console's signed-in browsers. Opening a session gives a token of 32
// random bytes (64 hexadecimal digits) for the session cookie; the table
// keeps only a hash of it, so neither a token nor anything that opens a
// session is held in the clear once it has been handed out.
//
// A session ends when it has not been used for kIdleLimit, kAbsoluteLimit
// after it was opened, when it is closed (sign-out), or when the account's
// credential stamp no longer matches the one it was opened with (the
// password was changed or the account deleted; the caller compares the
// stamp Find gives with the account's and closes a session that no longer
// matches). At most kMaxSessions live at once; opening one more
// ends the one used longest ago.
//
// Threading: any thread; one lock of its own.
class ConsoleSessions {
 public:
  static constexpr std::chrono::minutes kIdleLimit{15};
  static constexpr std::chrono::hours kAbsoluteLimit{8};
  static constexpr std::size_t kMaxSessions = 256;
  static constexpr std::size_t kTokenBytes = 32;

  struct Session {
    std::string user;
    std::string stamp;  // the account's credential stamp at sign-in
  };

  explicit ConsoleSessions(Clock& clock = Clock::Real());

  // A new session for `user`; returns its token (empty when the system's
  // random generator fails, and then no session is opened).
  std::string Open(const std::string& user, const std::string& stamp);

  // The session of `token`, counted as used now; nullopt when there is none
  // or it has ended (an ended session is removed).
  std::optional<Session> Find(const std::string& token);

  // Ends the session of `token`, if any.
  void Close(const std::string& token);

  // Ends every session of `user` (the account was deleted or changed).
  void CloseAllOf(const std::string& user);

  std::size_t Count();

 private:
  using Key = std::array<unsigned char, 32>;
  struct Entry {
    Session session;
    Clock::TimePoint opened;
    Clock::TimePoint used;
  };

  static std::optional<Key> KeyOf(const std::string& token);
  bool HasEnded(const Entry& entry, Clock::TimePoint now) const;
  void DropEnded(Clock::TimePoint now);

  Clock& m_clock;
  std::mutex m_mutex;
  std::map<Key, Entry> m_sessions;  // guarded by m_mutex
};

}  // namespace qv
