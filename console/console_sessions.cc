/*
 * Keeps the table of sessions by the hash of their token. Open, Find and Close all turn a token
 * into its key with KeyOf before taking the lock, and read or change the table under it. Ended
 * sessions are removed when they are looked up, when another is opened or when they are counted;
 * no timer is needed.
 */
#include "console/console_sessions.h"

#include <algorithm>

#include <sodium.h>

namespace qv {
namespace {

// Lower case only, as sodium_bin2hex writes it, so a token has exactly one accepted spelling.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

ConsoleSessions::ConsoleSessions(Clock& clock) : m_clock(clock) {}

std::optional<ConsoleSessions::Key> ConsoleSessions::KeyOf(const std::string& token) {
  if (token.size() != 2 * kTokenBytes || !std::all_of(token.begin(), token.end(), IsHexDigit)) {
    return std::nullopt;
  }
  Key key;
  // Hashes the hexadecimal text, not the bytes behind it.
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return key;
}

bool ConsoleSessions::HasEnded(const Entry& entry, Clock::TimePoint now) const {
  return now - entry.used >= kIdleLimit || now - entry.opened >= kAbsoluteLimit;
}

void ConsoleSessions::DropEnded(Clock::TimePoint now) {
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    it = HasEnded(it->second, now) ? m_sessions.erase(it) : std::next(it);
  }
}

std::string ConsoleSessions::Open(const std::string& user, const std::string& stamp) {
  // A negative result is failure; 1 means that the library was already initialized.
  if (sodium_init() < 0) return "";
  unsigned char random[kTokenBytes];
  randombytes_buf(random, sizeof random);
  // One character more than the digits, for the terminating zero that sodium_bin2hex writes;
  // pop_back removes it below.
  std::string token(2 * kTokenBytes + 1, '\0');
  sodium_bin2hex(token.data(), token.size(), random, sizeof random);
  sodium_memzero(random, sizeof random);
  token.pop_back();
  const std::optional<Key> key = KeyOf(token);
  if (!key) return "";

  std::lock_guard<std::mutex> hold(m_mutex);
  const Clock::TimePoint now = m_clock.Now();
  // Ended sessions go first, so that a live one is not given up while they fill the table.
  DropEnded(now);
  if (m_sessions.size() >= kMaxSessions) {
    auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.used < b.second.used;
                                   });
    m_sessions.erase(oldest);
  }
  m_sessions[*key] = Entry{Session{user, stamp}, now, now};
  return token;
}

std::optional<ConsoleSessions::Session> ConsoleSessions::Find(const std::string& token) {
  const std::optional<Key> key = KeyOf(token);
  if (!key) return std::nullopt;
  std::lock_guard<std::mutex> hold(m_mutex);
  auto found = m_sessions.find(*key);
  if (found == m_sessions.end()) return std::nullopt;
  const Clock::TimePoint now = m_clock.Now();
  if (HasEnded(found->second, now)) {
    m_sessions.erase(found);
    return std::nullopt;
  }
  // Moves only the idle limit; `opened` stays, so use cannot extend the absolute limit.
  found->second.used = now;
  return found->second.session;
}

void ConsoleSessions::Close(const std::string& token) {
  const std::optional<Key> key = KeyOf(token);
  if (!key) return;
  std::lock_guard<std::mutex> hold(m_mutex);
  m_sessions.erase(*key);
}

void ConsoleSessions::CloseAllOf(const std::string& user) {
  std::lock_guard<std::mutex> hold(m_mutex);
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    it = it->second.session.user == user ? m_sessions.erase(it) : std::next(it);
  }
}

std::size_t ConsoleSessions::Count() {
  std::lock_guard<std::mutex> hold(m_mutex);
  DropEnded(m_clock.Now());
  return m_sessions.size();
}

}  // namespace qv
