#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "snmp/trap_sender.h"

namespace qv {

// The informs of one destination waiting for their acknowledgement, and the
// sender thread that works through them in order: each is sent, and sent
// again every `interval` (from the start of the last try) until the receiver
// acknowledges it or `retries` repeats have gone unanswered; then it is
// given up with one console line. A try the receiver refuses (a wrong pass
// phrase) is one line too, until one is acknowledged. At most `maxPending` wait; a newer one
// makes the oldest give way, with a line.
//
// The thread alone waits for the network, so that the poll, the pages and
// the other destinations never wait for an inform.
//
// Threading: Add and Pending may be called from any thread (one mutex,
// never held while sending); the destructor stops the thread at once (a try
// under way ends within the sender's answer wait) and joins it. `line`
// runs on the sender thread and the caller of Add.
class InformQueue {
 public:
  struct Timing {
    std::chrono::milliseconds interval{15000};
    int retries = 3;
    std::size_t maxPending = 1000;
  };
  using LineSink = std::function<void(const std::string& line)>;  // with its line end
  // Told each new count of the informs waiting, and each one given up
  // unacknowledged (after its retries or to make room); called under the
  // queue's lock, so it must never wait.
  struct Watch {
    std::function<void(std::size_t pending)> pending;
    std::function<void()> givenUp;
  };

  // `sender` and `clock` must outlive the queue.
  InformQueue(TrapSender& sender, LineSink line, Clock& clock, Timing timing,
              Watch watch = {});
  ~InformQueue();
  InformQueue(const InformQueue&) = delete;
  InformQueue& operator=(const InformQueue&) = delete;

  void Add(const TrapTarget& target, const TrapContent& content);
  // Waiting, the one being tried included.
  std::size_t Pending();

 private:
  struct Inform {
    TrapTarget target;
    TrapContent content;
  };

  void Run();
  // True once acknowledged; false when given up or stopped.
  bool Deliver(const Inform& inform);
  // Tells the watch the count; called with m_mutex held.
  void PendingChangedLocked(bool givenUp);
  static std::string Named(const Inform& inform);

  TrapSender& m_sender;
  const LineSink m_line;
  Clock& m_clock;
  const Timing m_timing;
  const Watch m_watch;
  bool m_refusalShown = false;  // the sender thread's own

  std::mutex m_mutex;  // guards the members below
  std::condition_variable m_changed;
  std::deque<Inform> m_pending;
  bool m_trying = false;  // the front is being tried
  bool m_stop = false;
  std::thread m_thread;  // started by the constructor, joined by the destructor
};

}  // namespace qv
