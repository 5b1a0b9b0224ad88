/*
 * Runs the real queue and its sender thread against a scripted sender, with a clock whose pauses
 * take no real time except in the last test. A test adds informs, waits with AwaitTries until the
 * sender has seen enough tries, then with AwaitEmpty until the queue has dealt with them, and only
 * then compares tries, lines and counts. The helpers are used by both threads, so each guards its
 * records with a mutex of its own.
 */
#include "snmp/inform_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Bounds the waits for the other thread, so a hang becomes a failure; a passing test goes on as
// soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(30);

// Time moves only by the waits, which pass at once.
class SteppedClock : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_now;
  }
  // Neither releases the lock nor touches the condition variable. A 15 s pause just moves the time
  // from 1 h to 1 h 15 s, while a stop already set is reported without moving it.
  bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable&,
               std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
    if (done()) return true;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_now += timeout;
    return false;
  }

 private:
  std::mutex m_mutex;
  TimePoint m_now{std::chrono::hours(1)};
};

// Answers each try from a script (kNoAnswer when it is empty), noting when
// it came; `hold` makes the tries wait until released.
class ScriptedSender : public TrapSender {
 public:
  explicit ScriptedSender(Clock& clock) : m_clock(clock) {}
  // Leaves the error text empty, so even a kSendFailed answer brings no refusal line from the
  // queue.
  TrapSendStatus Send(const TrapTarget&, const TrapContent& content, std::string&) override {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_tries.push_back({content.text, m_clock.Now()});
    // Noted and announced before the wait below, so AwaitTries can see a try that is still held.
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return !held; });
    if (answers.empty()) return TrapSendStatus::kNoAnswer;
    const TrapSendStatus status = answers.front();
    answers.pop_front();
    return status;
  }
  struct Try {
    std::string text;
    Clock::TimePoint at;
  };
  // Returns a copy, because the sender thread may add tries meanwhile.
  std::vector<Try> Tries() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_tries;
  }
  bool AwaitTries(size_t count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, kPatience, [&] { return m_tries.size() >= count; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      held = false;
    }
    m_changed.notify_all();
  }

  std::deque<TrapSendStatus> answers;  // set before the first try
  bool held = false;                   // set before the first try; then Release

 private:
  Clock& m_clock;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Try> m_tries;
};

// Collects the queue's lines.
struct Lines {
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex);
    lines.push_back(line);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> hold(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TrapTarget Target() {
  TrapTarget target;
  target.address = {{127, 0, 0, 1}};
  target.port = 1162;
  target.community = "public";
  target.kind = TrapKind::kInform;
  return target;
}

TrapContent Content(const std::string& text) {
  TrapContent content;
  content.text = text;
  return content;
}

// Measures its limit on the real steady clock, since the stepped one moves only with the queue's
// pauses. The queue removes an inform after its last answer, so zero means that nothing is being
// tried either.
bool AwaitEmpty(InformQueue& queue) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (queue.Pending() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(InformQueueTest, AnInformIsRepeatedEveryIntervalUntilAcknowledged) {
  SteppedClock clock;
  ScriptedSender sender(clock);
  // The failure in the middle is followed by the same pause as a missing answer.
  sender.answers = {TrapSendStatus::kNoAnswer, TrapSendStatus::kSendFailed,
                    TrapSendStatus::kSent};
  Lines lines;
  InformQueue queue(sender, [&](const std::string& line) { lines.Add(line); }, clock, {});
  queue.Add(Target(), Content("At ...\r\n Disk failed"));
  ASSERT_TRUE(sender.AwaitTries(3));
  ASSERT_TRUE(AwaitEmpty(queue));
  const auto tries = sender.Tries();
  ASSERT_EQ(tries.size(), 3u);
  // A send takes no time on this clock, so the pause is the full default interval.
  EXPECT_EQ(tries[1].at - tries[0].at, 15s);
  EXPECT_EQ(tries[2].at - tries[1].at, 15s);
  EXPECT_TRUE(lines.Get().empty());
}

// What the queue tells its watch (the metrics).
struct Watched {
  // The functions returned point back to this object, so it has to outlive the queue; the tests
  // declare it first. The queue calls them under its own lock, and they hold theirs just long
  // enough to note a value.
  InformQueue::Watch Watch() {
    return {[this](size_t count) {
              std::lock_guard<std::mutex> hold(mutex);
              counts.push_back(count);
            },
            [this] {
              std::lock_guard<std::mutex> hold(mutex);
              ++givenUp;
            }};
  }
  std::vector<size_t> Counts() {
    std::lock_guard<std::mutex> hold(mutex);
    return counts;
  }
  int GivenUp() {
    std::lock_guard<std::mutex> hold(mutex);
    return givenUp;
  }
  std::mutex mutex;
  std::vector<size_t> counts;
  int givenUp = 0;
};

TEST(InformQueueTest, OneNeverAcknowledgedIsGivenUpAfterItsRetriesWithOneLine) {
  SteppedClock clock;
  ScriptedSender sender(clock);
  Lines lines;
  Watched watched;
  InformQueue queue(sender, [&](const std::string& line) { lines.Add(line); }, clock, {},
                    watched.Watch());
  queue.Add(Target(), Content("At 2005-03-17 14:05:09 Controller 1:\r\n Disk failed"));
  queue.Add(Target(), Content("second"));
  // The script is empty, so no try is answered: 4 for the first inform, then 4 for the second.
  ASSERT_TRUE(sender.AwaitTries(8));
  // The queue writes the give-up line before it releases its lock, so once Pending returns 0 the
  // last line is already there.
  ASSERT_TRUE(AwaitEmpty(queue));
  EXPECT_EQ(sender.Tries().size(), 8u) << "1 try and 3 retries each, in order";
  EXPECT_EQ(sender.Tries()[3].text, sender.Tries()[0].text);
  EXPECT_EQ(sender.Tries()[4].text, "second");
  // The first inform is named only up to its line end, so "Disk failed" does not appear.
  EXPECT_EQ(lines.Get(),
            (std::vector<std::string>{
                "Inform to 127.0.0.1 port 1162 (At 2005-03-17 14:05:09 Controller 1:) was not "
                "acknowledged after 3 retries, given up\n",
                "Inform to 127.0.0.1 port 1162 (second) was not acknowledged after 3 retries, "
                "given up\n"}));
  EXPECT_EQ(watched.GivenUp(), 2);
  EXPECT_EQ(watched.Counts().back(), 0u);
}

TEST(InformQueueTest, PendingInformsAreBoundedAndTheOldestWaitingGivesWay) {
  SteppedClock clock;
  ScriptedSender sender(clock);
  // Keeps the first try inside Send while the others are added, so which one gives way does not
  // depend on thread timing.
  sender.held = true;
  sender.answers = {TrapSendStatus::kSent, TrapSendStatus::kSent, TrapSendStatus::kSent};
  Lines lines;
  InformQueue::Timing timing;
  timing.maxPending = 3;
  Watched watched;
  InformQueue queue(sender, [&](const std::string& line) { lines.Add(line); }, clock, timing,
                    watched.Watch());
  queue.Add(Target(), Content("under way"));
  // Without this wait the thread might not have taken the first inform yet, and that one would be
  // the oldest waiting and give way.
  ASSERT_TRUE(sender.AwaitTries(1));
  for (const char* text : {"a", "b", "c\x1b[2J"}) queue.Add(Target(), Content(text));
  EXPECT_EQ(queue.Pending(), 3u);
  EXPECT_EQ(lines.Get(),
            std::vector<std::string>{"Inform to 127.0.0.1 port 1162 (a) given up: more than 3 "
                                     "informs wait for their acknowledgement\n"});
  sender.Release();
  ASSERT_TRUE(AwaitEmpty(queue));
  std::vector<std::string> texts;
  for (const auto& attempt : sender.Tries()) texts.push_back(attempt.text);
  // The control byte reaches the sender unchanged; escaping is for console lines.
  EXPECT_EQ(texts, (std::vector<std::string>{"under way", "b", "c\x1b[2J"}));
  // 1, 2, 3, then 3 again as "a" gave way (given up), then down as each is
  // acknowledged.
  EXPECT_EQ(watched.Counts(), (std::vector<size_t>{1, 2, 3, 3, 2, 1, 0}));
  EXPECT_EQ(watched.GivenUp(), 1);
}

TEST(InformQueueTest, DestructionDuringTheRetryPauseEndsAtOnce) {
  // Needs the real clock: on the stepped one the hour would pass at once and further tries would
  // follow.
  ScriptedSender sender(Clock::Real());
  Lines lines;
  InformQueue::Timing timing;
  timing.interval = std::chrono::hours(1);  // a pause no test could wait out
  auto queue = std::make_unique<InformQueue>(
      sender, [&](const std::string& line) { lines.Add(line); }, Clock::Real(), timing);
  queue->Add(Target(), Content("never answered"));
  ASSERT_TRUE(sender.AwaitTries(1));
  // Whether the stop comes before or during the pause, Deliver returns false and Run leaves before
  // it counts or reports the inform as given up.
  queue.reset();  // joins: the pause ends on the stop
  EXPECT_EQ(sender.Tries().size(), 1u);
  EXPECT_TRUE(lines.Get().empty()) << "a stop gives nothing up on the console";
}

}  // namespace
}  // namespace qv
