#include "console/sign_in_throttle.h"

#include <algorithm>

namespace qv {
namespace {

std::chrono::seconds Remaining(Clock::TimePoint until, Clock::TimePoint now) {
  if (until <= now) return std::chrono::seconds(0);
  return std::chrono::ceil<std::chrono::seconds>(until - now);
}

}  // namespace

SignInThrottle::SignInThrottle(Clock& clock) : m_clock(clock) {}

// Failures older than the window no longer count. An address that has had
// to wait starts again from the first wait only after a whole window
// without a failure since its wait ended.
void SignInThrottle::Forget(Entry& entry, Clock::TimePoint now) {
  while (!entry.failures.empty() && now - entry.failures.front() >= kFailureWindow) {
    entry.failures.pop_front();
  }
  const Clock::TimePoint quietSince = std::max(entry.waitUntil, entry.lastFailure);
  if (entry.lastWait.count() > 0 && now - quietSince >= kFailureWindow) {
    entry.lastWait = std::chrono::seconds(0);
  }
}

std::chrono::seconds SignInThrottle::WaitLeft(const std::string& address) {
  std::lock_guard<std::mutex> hold(m_mutex);
  auto found = m_entries.find(address);
  if (found == m_entries.end()) return std::chrono::seconds(0);
  return Remaining(found->second.waitUntil, m_clock.Now());
}

std::chrono::seconds SignInThrottle::RecordFailure(const std::string& address) {
  std::lock_guard<std::mutex> hold(m_mutex);
  const Clock::TimePoint now = m_clock.Now();
  if (m_entries.find(address) == m_entries.end()) MakeRoom(now);
  Entry& entry = m_entries[address];
  Forget(entry, now);
  entry.lastFailure = now;
  std::chrono::seconds next;
  if (entry.lastWait.count() > 0) {
    next = std::min<std::chrono::seconds>(entry.lastWait * 2, kLongestWait);
  } else {
    entry.failures.push_back(now);
    if (entry.failures.size() < static_cast<std::size_t>(kFailuresBeforeWait)) {
      return std::chrono::seconds(0);
    }
    entry.failures.clear();
    next = kFirstWait;
  }
  entry.lastWait = next;
  entry.waitUntil = now + next;
  return next;
}

void SignInThrottle::RecordSuccess(const std::string& address) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_entries.erase(address);
}

// The address given up is one that waits for nothing, the one whose last
// failure is oldest; only when every address waits, the wait ending first.
void SignInThrottle::MakeRoom(Clock::TimePoint now) {
  if (m_entries.size() < kMaxAddresses) return;
  auto victim = m_entries.end();
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->second.waitUntil > now) continue;
    if (victim == m_entries.end() || it->second.lastFailure < victim->second.lastFailure) {
      victim = it;
    }
  }
  if (victim == m_entries.end()) {
    victim = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
      return a.second.waitUntil < b.second.waitUntil;
    });
  }
  m_entries.erase(victim);
}

}  // namespace qv
