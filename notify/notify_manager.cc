#include "notify/notify_manager.h"

#include <cstring>
#include <vector>

#include "common/console_line.h"
#include "common/line_priority.h"
#include "common/service_metrics.h"
#include "controller/controller_channel.h"
#include "net/spawn_thread.h"
#include "notify/event_record.h"
#include "snmp/trap_notifier.h"

namespace qv {

using namespace event_records;

NotifyManager::NotifyManager(ControllerChannel& channel, TrapNotifier& traps,
                             EventMailer& mailer, Logger& logger, std::ostream& out,
                             std::string token, Clock& clock)
    : m_channel(channel), m_traps(traps), m_mailer(mailer), m_out(out),
      m_token(std::move(token)), m_clock(clock) {
  SetLogger(&logger);
}

NotifyManager::~NotifyManager() {
  Stop();
  // Stop has to come first: without it the loop in Run would not end and the join would wait for
  // ever.
  if (m_thread.joinable()) m_thread.join();
}

int NotifyManager::Start() {
  if (m_thread.joinable()) {
    if (!m_stopRequested.load()) return 0;  // already polling
    // The old thread must be gone before the flag is cleared below; it could otherwise miss the
    // stop and poll beside the new one.
    m_thread.join();
  }
  m_stopRequested = false;
  if (SpawnThread(m_thread, [this] { Run(); }) != 0) {
    Log(Logger::kError, "Failed to create notify manager thread.");
    return -1;
  }
  return 0;
}

void NotifyManager::Stop() {
  {
    // Set under the mutex so that the change cannot fall between a waiter's test of the flag and
    // its sleep, where the signal would be lost.
    std::lock_guard<std::mutex> hold(m_stopMutex);
    m_stopRequested = true;
  }
  m_stopChanged.notify_all();
}

bool NotifyManager::Pause(std::chrono::milliseconds length) {
  m_beat.SetWaiting(true);
  std::unique_lock<std::mutex> hold(m_stopMutex);
  const bool stopped =
      m_clock.WaitFor(hold, m_stopChanged, length, [this] { return m_stopRequested.load(); });
  m_beat.SetWaiting(false);
  return !stopped;
}

void NotifyManager::Run() {
  m_polling = true;
  m_beat.Beat();
  while (!m_stopRequested.load()) {
    // Counted at each cycle: a rescan adds controllers while the service
    // runs, and marks those it no longer finds, which are not polled. Tested
    // before each controller as well, so that a stop does not wait for the
    // rest of the cycle.
    const uint32_t count = m_channel.Count();
    for (uint32_t index = 0; index < count && !m_stopRequested.load(); ++index) {
      m_beat.Beat();
      if (m_channel.IsPresent(index)) PollController(index);
    }
    if (!Pause(kCyclePause)) break;
  }
  m_polling = false;
}

void NotifyManager::PollController(uint32_t index) {
  std::vector<uint8_t> reply(kEventReadSize, 0);
  int32_t replyCount = 0;
  const bool answered = Exchange(index, reply.data(), &replyCount);
  if (m_metrics != nullptr) m_metrics->CountPoll(index, answered, WallClockSeconds());
  if (answered) Dispatch(index, reply.data(), replyCount);
  // Always, whatever happened before: it ends the controller's side of the
  // exchange.
  m_channel.Write(index, kBufferId, kInstanceId,
                  reinterpret_cast<const uint8_t*>(kDisconnectMessage),
                  sizeof(kDisconnectMessage) - 1);
}

bool NotifyManager::Exchange(uint32_t index, uint8_t* reply, int32_t* replyCount) {
  static const auto query = BuildEventQueryRecord();
  const auto open = BuildEventOpenRecord(m_token);
  if (m_channel.Write(index, kBufferId, kInstanceId, open.data(), kOpenSize) <= 0) return false;
  uint8_t openReply[kOpenReplySize];
  if (ReadReply(index, openReply, kOpenReplySize) <= 0) return false;
  // After a stop no event is asked for: it would be taken and then dropped.
  if (m_stopRequested.load()) return false;
  if (m_channel.Write(index, kBufferId, kInstanceId, query.data(), kQuerySize) <= 0) {
    return false;
  }
  *replyCount = ReadReply(index, reply, kEventReadSize);
  return *replyCount > 0;
}

int32_t NotifyManager::ReadReply(uint32_t index, uint8_t* dest, uint32_t length) {
  const Clock::TimePoint started = m_clock.Now();
  for (;;) {
    const int32_t result = m_channel.Read(index, kBufferId, kInstanceId, dest, length);
    if (result < 0) return result;
    const bool stopped = !Pause(kReadPause);
    // What was read has been taken from the controller: a stop during the
    // pause must not drop it.
    if (result > 0) return result;
    if (stopped) return 0;
    if (m_clock.Now() - started >= kReplyWaitLimit) return 0;
  }
}

void NotifyManager::Dispatch(uint32_t index, const uint8_t* reply, int32_t count) {
  std::optional<EventRecord> record = ParseEventRecord(reply, static_cast<size_t>(count));
  if (!record) return;  // not an event: dropped without a message
  if (m_metrics != nullptr) m_metrics->CountEvent(index, record->level);
  WriteConsoleText(m_out, LinePrefixOfLetter(record->level) + ("Get event: " + record->text) +
                              "\r\n");
  const std::string line = FormatEventLine(*record, index + 1);
  m_traps.SendTrap(record->level, line.c_str());
  m_mailer.NotifyEvent(record->level, line.c_str());
}

}  // namespace qv
