#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "mail/event_mailer.h"
#include "net/loggable.h"
#include "net/progress_beat.h"
#include "platform/clock.h"

namespace qv {

class ControllerChannel;
class ServiceMetrics;
class TrapNotifier;

// The thread that asks every controller present (see
// ControllerChannel::IsPresent) for a pending event every 10 seconds, over the controllers' event service (buffer ID 1, instance ID
// 65). Each event is printed, turned into a dated line and handed with its
// level letter to the trap notifier and then to the mailer.
//
// Threading: Start, Stop and the destructor on the owner's thread (Stop may
// also come from another thread). The poll runs on the manager's own thread,
// which alone uses the channel, the notifiers and `out` from Start until it
// is joined; the destructor stops and joins it, so it never outlives the
// manager. The stop request is atomic and is also signalled on
// m_stopChanged (under m_stopMutex), which ends any pause at once.
class NotifyManager : public Loggable {
 public:
  static constexpr std::chrono::milliseconds kCyclePause{10000};
  static constexpr std::chrono::milliseconds kReadPause{1};
  // How long a read is repeated while the controller moves 0 bytes; after
  // that the exchange with it is given up for this cycle.
  static constexpr std::chrono::milliseconds kReplyWaitLimit{2000};
  static constexpr uint32_t kBufferId = 1;
  static constexpr uint32_t kInstanceId = 65;
  // Written without its terminating zero (18 bytes).
  static constexpr char kDisconnectMessage[] = "Socket disconnect!";

  // Everything handed in must outlive the manager. `token` is the event
  // token of the open record (see ReadEventToken); `clock` times the pauses
  // and the bound of the reply waits.
  NotifyManager(ControllerChannel& channel, TrapNotifier& traps, EventMailer& mailer,
                Logger& logger, std::ostream& out, std::string token,
                Clock& clock = Clock::Real());
  ~NotifyManager() override;

  // Starts the poll thread: 0, or -1 (logged) when it cannot be created.
  // A manager that was stopped is joined before it starts again.
  int Start();
  // Asks the thread to end and ends its current pause; does not wait.
  void Stop();
  // Where every poll and event is counted (must outlive the manager); set
  // before Start.
  void SetMetrics(ServiceMetrics* metrics) { m_metrics = metrics; }
  // Whether the poll pauses now or took a step (a transfer, a controller)
  // at `since` or later; a manager that is not polling is not stuck.
  bool ShowsProgressSince(Clock::TimePoint since) const {
    return !m_polling.load() || m_beat.ShownSince(since);
  }

 private:
  void Run();
  // Waits `length`; false once a stop was requested (at once, also in the
  // middle of the pause).
  bool Pause(std::chrono::milliseconds length);
  void PollController(uint32_t index);
  // False when the exchange ended early (a failed transfer or a stop).
  bool Exchange(uint32_t index, uint8_t* reply, int32_t* replyCount);
  // Repeats a read while it moves 0 bytes, within kReplyWaitLimitMs and
  // until a stop; the channel is free between the tries.
  int32_t ReadReply(uint32_t index, uint8_t* dest, uint32_t length);
  void Dispatch(uint32_t index, const uint8_t* reply, int32_t count);

  ControllerChannel& m_channel;
  TrapNotifier& m_traps;
  EventMailer& m_mailer;
  std::ostream& m_out;
  const std::string m_token;
  Clock& m_clock;
  ServiceMetrics* m_metrics = nullptr;  // written before Start only
  std::mutex m_stopMutex;
  std::condition_variable m_stopChanged;
  std::atomic<bool> m_stopRequested{false};
  std::thread m_thread;  // owner's thread only
  std::atomic<bool> m_polling{false};  // true while Run runs
  ProgressBeat m_beat{m_clock};        // the poll thread's; locks itself
};

}  // namespace qv
