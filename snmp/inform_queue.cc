/*
 * Hands informs from the callers of Add to one sender thread through a deque under a mutex. Run
 * copies the front, has Deliver try it without the lock, and removes it only afterwards, so an
 * inform being tried still counts as pending, and m_trying tells Add to spare it. The stop flag
 * ends both the idle wait and the pause between tries.
 */
#include "snmp/inform_queue.h"

#include "common/hex_escaped_text.h"

namespace qv {

InformQueue::InformQueue(TrapSender& sender, LineSink line, Clock& clock, Timing timing,
                         Watch watch)
    : m_sender(sender),
      m_line(std::move(line)),
      m_clock(clock),
      m_timing(timing),
      m_watch(std::move(watch)) {
  m_thread = std::thread([this] { Run(); });
}

InformQueue::~InformQueue() {
  {
    // Set under the lock, or the thread could test the flag, miss the notification and then sleep
    // on.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void InformQueue::Add(const TrapTarget& target, const TrapContent& content) {
  std::string dropped;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_pending.push_back({target, content});
    // The one under way stays; the oldest waiting one gives way.
    const std::size_t first = m_trying ? 1 : 0;
    // With maxPending 3, one under way and "a" and "b" waiting, adding "c" makes 4, so index 1,
    // "a", goes.
    if (m_pending.size() > m_timing.maxPending && m_pending.size() > first) {
      dropped = Named(m_pending[first]);
      m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(first));
    }
    PendingChangedLocked(!dropped.empty());
  }
  m_changed.notify_all();
  if (!dropped.empty()) {
    m_line("Inform " + dropped + " given up: more than " + std::to_string(m_timing.maxPending) +
           " informs wait for their acknowledgement\n");
  }
}

std::size_t InformQueue::Pending() {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_pending.size();
}

void InformQueue::Run() {
  for (;;) {
    Inform inform;
    {
      std::unique_lock<std::mutex> hold(m_mutex);
      m_changed.wait(hold, [this] { return m_stop || !m_pending.empty(); });
      if (m_stop) return;
      inform = m_pending.front();
      m_trying = true;
    }
    const bool acknowledged = Deliver(inform);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_trying = false;
    // A stop leaves the inform in the queue, neither counted nor reported as given up.
    if (m_stop) return;
    // Still the inform just tried: Add appends at the back and erases from index 1 while m_trying
    // is set.
    m_pending.pop_front();
    PendingChangedLocked(!acknowledged);
    if (!acknowledged) {
      // Runs with m_mutex held, so the sink must not call Add or Pending.
      m_line("Inform " + Named(inform) + " was not acknowledged after " +
             std::to_string(m_timing.retries) + " retries, given up\n");
    }
  }
}

void InformQueue::PendingChangedLocked(bool givenUp) {
  if (givenUp && m_watch.givenUp) m_watch.givenUp();
  if (m_watch.pending) m_watch.pending(m_pending.size());
}

bool InformQueue::Deliver(const Inform& inform) {
  // 3 retries make 4 sends, attempts 0 to 3.
  for (int attempt = 0; attempt <= m_timing.retries; ++attempt) {
    const Clock::TimePoint started = m_clock.Now();
    std::string error;
    const TrapSendStatus status = m_sender.Send(inform.target, inform.content, error);
    if (status == TrapSendStatus::kSent) {
      m_refusalShown = false;
      return true;
    }
    // A refusal (a wrong pass phrase) is said once, until one is acknowledged.
    if ((status == TrapSendStatus::kSendFailed || status == TrapSendStatus::kSessionFailed) &&
        !error.empty() && !m_refusalShown) {
      m_refusalShown = true;
      m_line("Inform " + Named(inform) + " failed: " + HexEscapedText(error) + "\n");
    }
    if (attempt == m_timing.retries) break;
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.Now() - started);
    // A try that took 4 s leaves 11 s of a 15 s interval; one longer than the interval is followed
    // at once.
    const auto rest = waited < m_timing.interval ? m_timing.interval - waited
                                                 : std::chrono::milliseconds(0);
    std::unique_lock<std::mutex> hold(m_mutex);
    if (m_clock.WaitFor(hold, m_changed, rest, [this] { return m_stop; })) {
      return false;
    }
  }
  return false;
}

std::string InformQueue::Named(const Inform& inform) {
  // The first line of the text tells which alert it was.
  std::string text = inform.content.text.substr(0, inform.content.text.find('\r'));
  // Cut before escaping, so the cut cannot split an escape.
  return "to " + inform.target.address.ToText() + " port " + std::to_string(inform.target.port) +
         " (" + HexEscapedText(text.substr(0, 80)) + ")";
}

}  // namespace qv
