#pragma once

// The figures the service keeps about itself for a monitoring system to
// scrape: counters and gauges updated where the thing happens and read, all
// at once, when the metrics page is asked for.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv {

// Seconds since 1970 (UTC) now: the time the figures' timestamps are in.
// Threading: any thread.
int64_t WallClockSeconds();

// The label values of the figures below.
enum class EventLevel { kInformation, kWarning, kError, kOther };
enum class TunnelDirection { kToController, kFromController };
enum class MailFailure { kTemporary, kSettings, kPermanent };

// Every figure is a lone atomic (relaxed: a scrape needs each value, not an
// order between them), so that keeping one never waits and reading them
// never holds up a tunnel transfer, a poll or an SMTP session. Figures of a
// controller or a trap destination outside the known range are dropped.
//
// Threading: every operation from any thread at any time.
class ServiceMetrics {
 public:
  static constexpr std::size_t kControllers = 4;
  static constexpr std::size_t kTrapDestinations = 3;  // numbered 1 to 3
  static constexpr std::size_t kLevels = 4;
  static constexpr int kFirstStatusCode = 100;
  static constexpr int kLastStatusCode = 599;

  // `startTimeSeconds`: when the process started (seconds since 1970, UTC).
  explicit ServiceMetrics(int64_t startTimeSeconds) : m_startTimeSeconds(startTimeSeconds) {}
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  int64_t StartTimeSeconds() const { return m_startTimeSeconds; }

  // An event read from controller `index`; `levelLetter` 'I', 'W', 'E' or
  // another letter (EventLevel::kOther).
  void CountEvent(uint32_t index, int levelLetter);
  // One poll of controller `index` ended at `wallSeconds`; a poll succeeded
  // when the controller answered the query with a record.
  void CountPoll(uint32_t index, bool succeeded, int64_t wallSeconds);
  // A trap to destination `destination` (1 to 3) was sent or failed.
  void CountTrap(int destination, bool sent);
  // Destination `destination`'s informs now waiting for their
  // acknowledgement, and one given up unacknowledged (after its retries, or
  // to make room for a newer one).
  void SetInformsPending(int destination, std::size_t count);
  void CountInformUnacknowledged(int destination);

  // The mail queue holds `count` mails, of which the oldest was queued at
  // `oldestQueuedAt` (seconds since 1970). Without that time (mails held in
  // memory while the spool cannot be read) the oldest known stays; an empty
  // queue has none.
  void SetMailQueue(std::size_t count, std::optional<int64_t> oldestQueuedAt);
  // A mail joined the queue at `queuedAt`, which now holds `count`; the
  // oldest is this one when the queue was empty.
  void MailQueued(std::size_t count, int64_t queuedAt);
  void CountMailDelivered() { Add(m_mailsDelivered, 1); }
  void CountMailFailure(MailFailure kind);

  // A tunnel connection of controller `index` reached the firmware, and
  // later ended.
  void TunnelOpened(uint32_t index);
  void TunnelClosed(uint32_t index);
  void CountTunnelBytes(uint32_t index, TunnelDirection direction, uint64_t bytes);

  // A console response with this HTTP status code went out (codes outside
  // 100 to 599 are dropped).
  void CountConsoleResponse(int statusCode);
  // A sign-in (form or Basic credentials) failed.
  void CountSignInFailure() { Add(m_signInFailures, 1); }

  // Readers, for the metrics page.
  uint64_t Events(uint32_t index, EventLevel level) const;
  uint64_t Polls(uint32_t index) const;
  uint64_t PollFailures(uint32_t index) const;
  // 0 before the first successful poll.
  int64_t LastPollSuccess(uint32_t index) const;
  uint64_t TrapsSent(int destination) const;
  uint64_t TrapFailures(int destination) const;
  uint64_t InformsPending(int destination) const;
  uint64_t InformsUnacknowledged(int destination) const;
  uint64_t MailQueueCount() const { return m_mailQueueCount.load(std::memory_order_relaxed); }
  // Seconds since the oldest queued mail joined the queue, 0 when empty.
  int64_t MailOldestAge(int64_t nowSeconds) const;
  uint64_t MailsDelivered() const { return m_mailsDelivered.load(std::memory_order_relaxed); }
  uint64_t MailFailures(MailFailure kind) const;
  int64_t TunnelConnections(uint32_t index) const;
  uint64_t TunnelConnectionsTotal(uint32_t index) const;
  uint64_t TunnelBytes(uint32_t index, TunnelDirection direction) const;
  uint64_t ConsoleResponses(int statusCode) const;
  uint64_t SignInFailures() const { return Get(m_signInFailures); }

 private:
  using Counter = std::atomic<uint64_t>;
  static constexpr int64_t kNoMail = -1;
  static constexpr std::size_t kStatusCodes = kLastStatusCode - kFirstStatusCode + 1;

  static void Add(Counter& counter, uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
  static uint64_t Get(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

  const int64_t m_startTimeSeconds;
  std::array<std::array<Counter, kLevels>, kControllers> m_events{};
  std::array<Counter, kControllers> m_polls{};
  std::array<Counter, kControllers> m_pollFailures{};
  std::array<std::atomic<int64_t>, kControllers> m_lastPollSuccess{};
  std::array<Counter, kTrapDestinations> m_trapsSent{};
  std::array<Counter, kTrapDestinations> m_trapFailures{};
  std::array<Counter, kTrapDestinations> m_informsPending{};
  std::array<Counter, kTrapDestinations> m_informsUnacknowledged{};
  Counter m_mailQueueCount{0};
  std::atomic<int64_t> m_mailOldestQueuedAt{kNoMail};
  Counter m_mailsDelivered{0};
  std::array<Counter, 3> m_mailFailures{};
  std::array<std::atomic<int64_t>, kControllers> m_tunnelConnections{};
  std::array<Counter, kControllers> m_tunnelConnectionsTotal{};
  std::array<std::array<Counter, 2>, kControllers> m_tunnelBytes{};
  std::array<Counter, kStatusCodes> m_consoleResponses{};
  Counter m_signInFailures{0};
};

}  // namespace qv
