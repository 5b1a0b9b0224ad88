/*
 * Keeps the service's figures in fixed tables of atomics, filled by the writers and read back one
 * at a time by the const getters. A controller index, destination or status code is checked before
 * it becomes a slot, and a rejected one changes nothing on a write and reads as 0. Totals
 * accumulate, while pending informs, the mail queue and the last poll time are overwritten. Open
 * tunnels go up and down, so each TunnelClosed has to pair with an earlier TunnelOpened of the
 * same index. A reader may see one figure of a call before another of the same call.
 */
#include "common/service_metrics.h"

#include <chrono>

namespace qv {
namespace {

// The enum value serves as the column in m_events, so the levels have to stay below kLevels. Case
// matters: 'e' falls into kOther.
std::size_t LevelSlot(int levelLetter) {
  switch (levelLetter) {
    case 'I':
      return static_cast<std::size_t>(EventLevel::kInformation);
    case 'W':
      return static_cast<std::size_t>(EventLevel::kWarning);
    case 'E':
      return static_cast<std::size_t>(EventLevel::kError);
    default:
      return static_cast<std::size_t>(EventLevel::kOther);
  }
}

bool IsController(uint32_t index) { return index < ServiceMetrics::kControllers; }

// Callers subtract one to get the slot, so 0 has to be refused here: it would turn into a huge
// unsigned subscript.
bool IsDestination(int destination) {
  return destination >= 1 && destination <= static_cast<int>(ServiceMetrics::kTrapDestinations);
}

}  // namespace

int64_t WallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void ServiceMetrics::CountEvent(uint32_t index, int levelLetter) {
  if (IsController(index)) Add(m_events[index][LevelSlot(levelLetter)], 1);
}

void ServiceMetrics::CountPoll(uint32_t index, bool succeeded, int64_t wallSeconds) {
  if (!IsController(index)) return;
  Add(m_polls[index], 1);
  if (succeeded) {
    // Only a success moves this time, so during an outage it still tells when the controller last
    // answered.
    m_lastPollSuccess[index].store(wallSeconds, std::memory_order_relaxed);
  } else {
    Add(m_pollFailures[index], 1);
  }
}

void ServiceMetrics::CountTrap(int destination, bool sent) {
  if (!IsDestination(destination)) return;
  Add(sent ? m_trapsSent[destination - 1] : m_trapFailures[destination - 1], 1);
}

void ServiceMetrics::SetInformsPending(int destination, std::size_t count) {
  if (!IsDestination(destination)) return;
  m_informsPending[destination - 1].store(count, std::memory_order_relaxed);
}

void ServiceMetrics::CountInformUnacknowledged(int destination) {
  if (!IsDestination(destination)) return;
  Add(m_informsUnacknowledged[destination - 1], 1);
}

void ServiceMetrics::SetMailQueue(std::size_t count, std::optional<int64_t> oldestQueuedAt) {
  m_mailQueueCount.store(count, std::memory_order_relaxed);
  // An empty queue clears the time even if the caller passed one, which lets the next MailQueued
  // record its own.
  if (count == 0) {
    m_mailOldestQueuedAt.store(kNoMail, std::memory_order_relaxed);
  } else if (oldestQueuedAt) {
    m_mailOldestQueuedAt.store(*oldestQueuedAt, std::memory_order_relaxed);
  }
}

void ServiceMetrics::MailQueued(std::size_t count, int64_t queuedAt) {
  m_mailQueueCount.store(count, std::memory_order_relaxed);
  int64_t none = kNoMail;
  // Stores the time only while kNoMail is there, as one atomic step, so a time set meanwhile by
  // another thread is not overwritten. With 100 stored, a mail queued at 160 leaves 100 in place.
  m_mailOldestQueuedAt.compare_exchange_strong(none, queuedAt, std::memory_order_relaxed);
}

void ServiceMetrics::CountMailFailure(MailFailure kind) {
  // No range check is needed for the three named kinds, which match the three slots; a further
  // kind needs a larger array.
  Add(m_mailFailures[static_cast<std::size_t>(kind)], 1);
}

void ServiceMetrics::TunnelOpened(uint32_t index) {
  if (!IsController(index)) return;
  // This gauge is a signed atomic, so it cannot go through Add, which takes the unsigned Counter.
  m_tunnelConnections[index].fetch_add(1, std::memory_order_relaxed);
  Add(m_tunnelConnectionsTotal[index], 1);
}

void ServiceMetrics::TunnelClosed(uint32_t index) {
  if (IsController(index)) m_tunnelConnections[index].fetch_sub(1, std::memory_order_relaxed);
}

void ServiceMetrics::CountTunnelBytes(uint32_t index, TunnelDirection direction,
                                      uint64_t bytes) {
  if (IsController(index)) Add(m_tunnelBytes[index][static_cast<std::size_t>(direction)], bytes);
}

void ServiceMetrics::CountConsoleResponse(int statusCode) {
  // Both ends are valid: 100 maps to slot 0 and 599 to slot 499, the last of kStatusCodes.
  if (statusCode < kFirstStatusCode || statusCode > kLastStatusCode) return;
  Add(m_consoleResponses[static_cast<std::size_t>(statusCode - kFirstStatusCode)], 1);
}

uint64_t ServiceMetrics::Events(uint32_t index, EventLevel level) const {
  return IsController(index) ? Get(m_events[index][static_cast<std::size_t>(level)]) : 0;
}

uint64_t ServiceMetrics::Polls(uint32_t index) const {
  return IsController(index) ? Get(m_polls[index]) : 0;
}

uint64_t ServiceMetrics::PollFailures(uint32_t index) const {
  return IsController(index) ? Get(m_pollFailures[index]) : 0;
}

int64_t ServiceMetrics::LastPollSuccess(uint32_t index) const {
  return IsController(index) ? m_lastPollSuccess[index].load(std::memory_order_relaxed) : 0;
}

uint64_t ServiceMetrics::TrapsSent(int destination) const {
  return IsDestination(destination) ? Get(m_trapsSent[destination - 1]) : 0;
}

uint64_t ServiceMetrics::TrapFailures(int destination) const {
  return IsDestination(destination) ? Get(m_trapFailures[destination - 1]) : 0;
}

uint64_t ServiceMetrics::InformsPending(int destination) const {
  return IsDestination(destination) ? Get(m_informsPending[destination - 1]) : 0;
}

uint64_t ServiceMetrics::InformsUnacknowledged(int destination) const {
  return IsDestination(destination) ? Get(m_informsUnacknowledged[destination - 1]) : 0;
}

int64_t ServiceMetrics::MailOldestAge(int64_t nowSeconds) const {
  // Loaded once, so that the test and the subtraction use the same value even if a writer changes
  // it in between.
  const int64_t oldest = m_mailOldestQueuedAt.load(std::memory_order_relaxed);
  if (oldest == kNoMail || nowSeconds <= oldest) return 0;
  return nowSeconds - oldest;
}

uint64_t ServiceMetrics::MailFailures(MailFailure kind) const {
  return Get(m_mailFailures[static_cast<std::size_t>(kind)]);
}

int64_t ServiceMetrics::TunnelConnections(uint32_t index) const {
  return IsController(index) ? m_tunnelConnections[index].load(std::memory_order_relaxed) : 0;
}

uint64_t ServiceMetrics::TunnelConnectionsTotal(uint32_t index) const {
  return IsController(index) ? Get(m_tunnelConnectionsTotal[index]) : 0;
}

uint64_t ServiceMetrics::TunnelBytes(uint32_t index, TunnelDirection direction) const {
  return IsController(index) ? Get(m_tunnelBytes[index][static_cast<std::size_t>(direction)]) : 0;
}

uint64_t ServiceMetrics::ConsoleResponses(int statusCode) const {
  if (statusCode < kFirstStatusCode || statusCode > kLastStatusCode) return 0;
  return Get(m_consoleResponses[static_cast<std::size_t>(statusCode - kFirstStatusCode)]);
}

}  // namespace qv
