/*
 * Runs a NotifyManager against fake firmware, a fake clock and recording outputs, and checks which
 * transfers it makes and what it dispatches. A test queues replies per port in an EventFirmware,
 * starts the manager's thread and waits until it reaches a pause between cycles, where FakeTimer
 * can hold it. Destroying the manager joins the thread, after which the recorded calls and outputs
 * no longer change.
 */
#include "notify/notify_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/service_metrics.h"
#include "controller/controller_channel.h"
#include "testing/recording_logger.h"
#include "notify/event_record.h"
#include "platform/clock.h"
#include "snmp/trap_notifier.h"
#include "testing/memory_file_system.h"
#include "testing/recording_mailer.h"
#include "testing/recording_trap_sender.h"
#include "testing/fake_firmware.h"
#include "testing/event_records.h"
#include "testing/wait_until.h"

namespace qv {
namespace {

using testing_support::FakeFirmware;
using testing_support::FakeScsiBackend;
using testing_support::FirmwareCall;
using testing_support::ReadReply;

constexpr auto kPatience = std::chrono::seconds(30);

// Time moves only by the waits: a short wait passes at once and moves the
// time on. The first `freeCyclePauses` 10-second pauses pass too; the next
// one waits for its condition (the stop), as the real pause would until
// its end.
class FakeTimer : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_now;
  }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
               std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
    // A condition that already holds ends the wait before time moves or a pause is counted, so
    // AwaitCyclePause does not see such a pause.
    if (done()) return true;
    if (timeout < NotifyManager::kCyclePause) {
      {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_now += timeout;
      }
      // m_mutex is released by now, so the hook may call Now. The caller's `lock` is still held,
      // so the hook must not take that mutex.
      if (onShortWait) onShortWait();
      return done();
    }
    bool blocks = false;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      ++m_cyclePauses;
      // With freeCyclePauses at 1, pause 1 passes (1 > 1 is false) and pause 2 blocks (2 > 1).
      blocks = m_cyclePauses > freeCyclePauses;
      if (!blocks) m_now += timeout;
      m_changed.notify_all();
    }
    // The count is announced before this wait begins, but `lock` stays held until the wait
    // releases it. A change of the condition made under that mutex therefore cannot slip in
    // between and lose its signal.
    if (blocks) changed.wait(lock, done);
    return done();
  }
  // Waits until the thread has come to pause number `count`.
  bool AwaitCyclePause(int count) {
    std::unique_lock<std::mutex> hold(m_mutex);
    // The thread may already be past pause `count`, hence >=. The count is never reset, so a
    // restarted manager goes on from its earlier pauses.
    return m_changed.wait_for(hold, kPatience, [&] { return m_cyclePauses >= count; });
  }

  int freeCyclePauses = 0;  // set before Start
  std::function<void()> onShortWait;  // set before Start; runs on the notify thread

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  TimePoint m_now{std::chrono::seconds(1)};
  int m_cyclePauses = 0;
};

// Builds a 2048-byte read buffer around one record: the text starts at byte 96 and the zero fill
// ends it. The length field covers the 96 bytes before the text, the text and one closing zero, so
// "Disk failed" with its 11 characters gives 97 + 11 = 108. A text over 1952 bytes would make the
// buffer grow.
std::string EventRecordBytes(char level, uint32_t date, const std::string& text,
                             uint8_t type = 2) {
  std::string bytes(2048, '\0');
  bytes.replace(0, 4, Le32(static_cast<uint32_t>(97 + text.size())));
  bytes.replace(4, 8, "qvr_stor");
  bytes[12] = static_cast<char>(type);
  bytes.replace(16, 4, Le32(768));
  bytes.replace(20, 4, Le32(770));
  bytes[28] = level;
  bytes.replace(32, 4, Le32(date));
  bytes.replace(96, text.size(), text);
  return bytes;
}

const ReadReply kTypeOneReply{false, 100, QueryRecord()};

// An event service per port: the open is answered with 40 bytes, each query
// with the port's next queued reply, or a type-1 record when none is left.
// `replies` may be changed before Start only.
struct EventFirmware {
  std::shared_ptr<FakeFirmware> firmware = std::make_shared<FakeFirmware>();
  std::map<uint32_t, std::deque<ReadReply>> replies;       // 2048-byte reads
  std::map<uint32_t, std::deque<ReadReply>> openReplies;   // 40-byte reads; 40 when empty
  std::map<uint32_t, std::deque<int64_t>> writeResults;    // per port; all taken when empty

  EventFirmware() {
    // Both responders capture `this`, so the object must stay at its address as long as the
    // firmware can be called.
    firmware->SetReadResponder([this](const FirmwareCall& call) {
      auto& queue = call.length == 40 ? openReplies[call.port] : replies[call.port];
      if (queue.empty()) {
        return call.length == 40 ? ReadReply{false, 40, std::string(40, 'o')} : kTypeOneReply;
      }
      ReadReply reply = queue.front();
      // An empty reply that is last in its queue stays and is given again at each read, which
      // plays a stuck controller. Of {empty, empty, 40 bytes}, the first two are taken off because
      // others wait behind them, the third because its count is not 0.
      if (queue.size() > 1 || reply.count != 0 || reply.fail) queue.pop_front();
      return reply;
    });
    firmware->SetWriteResponder([this](const FirmwareCall& call) -> int64_t {
      auto& queue = writeResults[call.port];
      // A queue of {-1} fails only the first write; the disconnect that follows is then taken
      // whole.
      if (queue.empty()) return call.length;
      int64_t result = queue.front();
      queue.pop_front();
      return result;
    });
  }
};

// What the manager did on one port, as short words: "open", "read40",
// "query", "read2048", "disconnect" or "other".
std::vector<std::string> Steps(const std::vector<FirmwareCall>& calls, uint32_t port) {
  std::vector<std::string> steps;
  for (const FirmwareCall& call : calls) {
    if (call.port != port) continue;
    if (call.opcode == 0x3C) {
      std::string step = "read" + std::to_string(call.length);
      // Repeated reads collapse: the first adds "read40", the second turns it into "read40...",
      // and a third adds nothing. The number of tries is lost, so a test that needs it counts the
      // calls itself.
      if (steps.empty() || steps.back() != step + "...") {
        if (!steps.empty() && steps.back() == step) {
          steps.back() = step + "...";
        } else {
          steps.push_back(step);
        }
      }
    } else if (call.data == OpenRecord("QVRLBN-EVT")) {
      steps.push_back("open");
    } else if (call.data == QueryRecord()) {
      steps.push_back("query");
    } else if (call.data == "Socket disconnect!") {
      steps.push_back("disconnect");
    } else {
      steps.push_back("other");
    }
  }
  return steps;
}

class NotifyManagerTest : public ::testing::Test {
 protected:
  // A second call replaces the channel before the manager, so an earlier manager must be gone by
  // then. A failed ASSERT leaves only this helper; the test itself runs on.
  void SetUpChannel(uint32_t controllers) {
    channel = std::make_unique<ControllerChannel>(
        std::make_unique<FakeScsiBackend>(events.firmware, controllers), [](const char*) {});
    channel->Enumerate();
    ASSERT_EQ(channel->Count(), controllers);
    traps.SetLevelFlags(7);
    ASSERT_EQ(traps.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
    manager = std::make_unique<NotifyManager>(*channel, traps, mailer, logger, out,
                                              "QVRLBN-EVT", timer);
  }
  // Runs `cycles` whole cycles and stops the manager in the pause after them.
  void RunCycles(int cycles) {
    // For 2 cycles one pause passes and the second blocks, which keeps a third cycle from starting
    // before the manager is stopped.
    timer.freeCyclePauses = cycles - 1;
    ASSERT_EQ(manager->Start(), 0);
    ASSERT_TRUE(timer.AwaitCyclePause(cycles));
    manager.reset();  // stops and joins
  }

  EventFirmware events;
  std::unique_ptr<ControllerChannel> channel;
  MemoryFileSystem files;
  ConfigStore store{files};
  RecordingTrapSender sender;
  std::ostringstream trapLines;
  TrapNotifier traps{store, sender, trapLines};
  RecordingMailer mailer;
  RecordingLogger logger;
  std::ostringstream out;
  FakeTimer timer;
  // Declared last and so destroyed first: the thread is joined while the channel, timer and
  // outputs it uses still exist.
  std::unique_ptr<NotifyManager> manager;
};

TEST_F(NotifyManagerTest, EveryTransferUsesBufferOneAndInstance65WithExactRecords) {
  SetUpChannel(2);
  RunCycles(2);
  const std::vector<FirmwareCall> calls = events.firmware->Calls();
  // 2 cycles of 2 ports with 5 transfers each: open, 40-byte read, query, 2048-byte read,
  // disconnect.
  ASSERT_EQ(calls.size(), 20u);
  for (const FirmwareCall& call : calls) {
    EXPECT_EQ(call.bufferId, 1);
    EXPECT_EQ(call.instanceId, 65);
  }
  // Each cycle polls port 0, then port 1.
  const std::vector<uint32_t> order = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1,
                                       0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].port, order[i]) << i;
  EXPECT_EQ(calls[0].data, OpenRecord("QVRLBN-EVT"));
  EXPECT_EQ(calls[1].length, 40u);
  EXPECT_EQ(calls[2].data, QueryRecord());
  EXPECT_EQ(calls[3].length, 2048u);
  EXPECT_EQ(calls[4].data, "Socket disconnect!");
  EXPECT_EQ(calls[4].length, 18u);
  // Type-1 replies only: nothing was dispatched.
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(mailer.Events().empty());
  EXPECT_TRUE(sender.Texts().empty());
}

TEST_F(NotifyManagerTest, EventsOfTwoControllersAreDispatchedInOneCycleInOrder) {
  // The date 0x2C4E3149 unpacks to the time expected below: from bit 27 comes 5 for the year 2005,
  // from bit 22 the day 17, from bit 16 the hour 14, from bit 12 the month 3, from bit 6 the
  // minute 5, and from bit 0 the second 9.
  events.replies[0].push_back({false, 108, EventRecordBytes('E', 0x2C4E3149, "Disk failed")});
  // Day 1 and month 2 differ, so swapping the two fields would show. The reply's count of 111 is
  // above the record's own length of 108, and the text must still come out unchanged.
  events.replies[1].push_back(
      {false, 111, EventRecordBytes('W', (31u << 27) | (1u << 22) | (2u << 12), "Fan is slow")});
  SetUpChannel(2);
  RunCycles(1);
  const std::string first = "At 2005-03-17 14:05:09 Controller 1:\r\n Disk failed";
  const std::string second = "At 2031-02-01 00:00:00 Controller 2:\r\n Fan is slow";
  EXPECT_EQ(out.str(), "Get event: Disk failed\r\nGet event: Fan is slow\r\n");
  EXPECT_THAT(sender.Texts(), ::testing::ElementsAre(first, second));
  EXPECT_THAT(mailer.Events(), ::testing::ElementsAre(std::make_pair(int{'E'}, first),
                                                      std::make_pair(int{'W'}, second)));
}

TEST_F(NotifyManagerTest, AtMostOneEventPerControllerPerCycle) {
  events.replies[0].push_back({false, 2048, EventRecordBytes('I', 0, "first")});
  events.replies[0].push_back({false, 2048, EventRecordBytes('I', 0, "second")});
  events.replies[0].push_back(kTypeOneReply);
  SetUpChannel(1);
  timer.freeCyclePauses = 0;
  ASSERT_EQ(manager->Start(), 0);
  // The thread is held in its first pause, so `out` can be read while the manager lives and the
  // second event is still queued.
  ASSERT_TRUE(timer.AwaitCyclePause(1));
  EXPECT_EQ(out.str(), "Get event: first\r\n");
  manager.reset();
  EXPECT_EQ(mailer.Events().size(), 1u);
}

// Each poll is counted for its controller, a failed one as a failure that
// leaves the time of the last answered poll alone; each event by its level.
TEST_F(NotifyManagerTest, PollsAndEventsAreCountedForTheirController) {
  events.replies[0].push_back({false, 108, EventRecordBytes('E', 0, "Disk failed")});
  events.replies[0].push_back(kTypeOneReply);
  // A failed reply is taken off its queue, so port 1 fails in the first cycle and gets the type-1
  // answer in the second: 2 polls, 1 failure.
  events.replies[1].push_back({true, 0, ""});
  SetUpChannel(2);
  ServiceMetrics metrics(0);
  manager->SetMetrics(&metrics);
  // The last success is compared with the system's wall clock, not with the fake timer.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  RunCycles(2);
  EXPECT_EQ(metrics.Polls(0), 2u);
  EXPECT_EQ(metrics.PollFailures(0), 0u);
  EXPECT_GE(metrics.LastPollSuccess(0), before);
  EXPECT_EQ(metrics.Events(0, EventLevel::kError), 1u);
  EXPECT_EQ(metrics.Events(0, EventLevel::kInformation), 0u);
  EXPECT_EQ(metrics.Polls(1), 2u);
  EXPECT_EQ(metrics.PollFailures(1), 1u);
  EXPECT_GE(metrics.LastPollSuccess(1), before);
  EXPECT_EQ(metrics.Events(1, EventLevel::kError), 0u);
}

TEST_F(NotifyManagerTest, TheDisconnectIsWrittenWhateverHappenedBefore) {
  struct Case {
    const char* name;
    std::deque<int64_t> writes;     // results of port 0's writes
    std::deque<ReadReply> opens;    // port 0's 40-byte reads
    std::deque<ReadReply> replies;  // port 0's 2048-byte reads
    std::vector<std::string> steps;
  };
  const ReadReply stuck{false, 0, ""};
  const ReadReply failed{true, 0, ""};
  // In the query case, 156 lets the open through and -1 fails the next write. The short record has
  // valid bytes but a count of only 60. The wrong magic overwrites bytes 0 to 11, the length and
  // the tag, and leaves the type byte at 2.
  const std::vector<Case> cases = {
      {"open write fails", {-1}, {}, {}, {"open", "disconnect"}},
      {"open write moves nothing", {0}, {}, {}, {"open", "disconnect"}},
      {"open reply read fails", {}, {failed}, {}, {"open", "read40", "disconnect"}},
      {"open reply comes after a few empty reads", {}, {stuck, stuck, {false, 40, ""}}, {},
       {"open", "read40...", "query", "read2048", "disconnect"}},
      {"open reply never comes", {}, {stuck}, {}, {"open", "read40...", "disconnect"}},
      {"query write fails", {156, -1}, {}, {}, {"open", "read40", "query", "disconnect"}},
      {"event read fails", {}, {}, {failed},
       {"open", "read40", "query", "read2048", "disconnect"}},
      {"event never comes", {}, {}, {stuck},
       {"open", "read40", "query", "read2048...", "disconnect"}},
      {"type 1 reply", {}, {}, {kTypeOneReply},
       {"open", "read40", "query", "read2048", "disconnect"}},
      {"short record", {}, {}, {{false, 60, EventRecordBytes('E', 0, "cut")}},
       {"open", "read40", "query", "read2048", "disconnect"}},
      {"wrong magic", {}, {}, {{false, 100, "xxxxxxxxxxxx" + EventRecordBytes('E', 0, "m").substr(12)}},
       {"open", "read40", "query", "read2048", "disconnect"}},
  };
  const std::vector<std::string> full = {"open", "read40", "query", "read2048", "disconnect"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh firmware, timer and outputs start each case with a pause count of 0. The fixture's
    // traps and logger are shared by the cases, so nothing is checked on them.
    EventFirmware firmware;
    firmware.writeResults[0] = c.writes;
    firmware.openReplies[0] = c.opens;
    firmware.replies[0] = c.replies;
    // Port 1's event, in the same cycle, shows that trouble on port 0 does not end the cycle.
    firmware.replies[1].push_back({false, 2048, EventRecordBytes('E', 0, "on the second")});
    ControllerChannel twoPorts(std::make_unique<FakeScsiBackend>(firmware.firmware, 2),
                               [](const char*) {});
    twoPorts.Enumerate();
    FakeTimer pauses;
    std::ostringstream lines;
    RecordingMailer mails;
    {
      NotifyManager poller(twoPorts, traps, mails, logger, lines, "QVRLBN-EVT", pauses);
      ASSERT_EQ(poller.Start(), 0);
      ASSERT_TRUE(pauses.AwaitCyclePause(1));
    }
    const std::vector<FirmwareCall> calls = firmware.firmware->Calls();
    EXPECT_EQ(Steps(calls, 0), c.steps);
    EXPECT_EQ(Steps(calls, 1), full);
    EXPECT_EQ(lines.str(), "Get event: on the second\r\n");
    EXPECT_EQ(mails.Events().size(), 1u);
  }
}

TEST_F(NotifyManagerTest, AStuckReadIsGivenUpAfterTheBoundWithTheChannelFreeBetweenTries) {
  events.openReplies[0].push_back({false, 0, ""});
  SetUpChannel(1);
  // Every pause between two tries, another thread uses the channel; were
  // the channel held across tries, this would never finish.
  int tunnelWrites = 0;
  timer.onShortWait = [this, &tunnelWrites] {
    std::thread tunnel([this] {
      const uint8_t bytes[] = "GET / HTTP/1.0\r\n\r\n";
      channel->Write(0, 2, 7, bytes, sizeof(bytes) - 1);
    });
    tunnel.join();
    ++tunnelWrites;
  };
  RunCycles(1);
  size_t reads = 0;
  for (const FirmwareCall& call : events.firmware->Calls()) {
    if (call.opcode == 0x3C) ++reads;
  }
  // One read per millisecond of the fake clock, for 2 seconds.
  EXPECT_EQ(reads, 2000u);
  EXPECT_EQ(tunnelWrites, 2000);
  // The tunnel's writes come between the reads as "other" steps, so only the last step is
  // compared.
  EXPECT_EQ(Steps(events.firmware->Calls(), 0).back(), "disconnect");
}

TEST_F(NotifyManagerTest, StopDuringAStuckReadEndsTheThreadAfterTheDisconnect) {
  events.replies[0].push_back({false, 0, ""});
  SetUpChannel(2);
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool stopped = false;
  // Holds the fifth event read inside the firmware until the test releases it, which fixes the
  // moment of the stop. Both sides share one condition variable, each with its own condition.
  events.firmware->on_call = [&](const FirmwareCall& call) {
    if (call.opcode != 0x3C || call.length != 2048) return;
    std::unique_lock<std::mutex> hold(mutex);
    if (++reads == 5) {
      changed.notify_all();
      changed.wait(hold, [&] { return stopped; });
    }
  };
  ASSERT_EQ(manager->Start(), 0);
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, kPatience, [&] { return reads == 5; }));
  }
  // Stop has to return while the thread is still held in the read: if it joined, the release below
  // would never be reached. The join is left to reset.
  manager->Stop();
  {
    std::lock_guard<std::mutex> hold(mutex);
    stopped = true;
  }
  changed.notify_all();
  manager.reset();
  EXPECT_EQ(reads, 5);
  const std::vector<std::string> steps = Steps(events.firmware->Calls(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "read40", "query", "read2048...",
                                             "disconnect"}));
  // The second controller is not polled once the stop came.
  EXPECT_TRUE(Steps(events.firmware->Calls(), 1).empty());
}

// The watchdog's test: a read that hangs (the controller's transfer never
// returns) shows no progress; the poll had shown some before, and a manager
// that does not poll is not stuck.
TEST_F(NotifyManagerTest, AHungReadShowsNoProgress) {
  events.replies[0].push_back({false, 0, ""});
  SetUpChannel(1);
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;
  bool released = false;
  events.firmware->on_call = [&](const FirmwareCall& call) {
    if (call.opcode != 0x3C || call.length != 2048) return;
    std::unique_lock<std::mutex> hold(mutex);
    if (++reads == 5) {
      changed.notify_all();
      changed.wait(hold, [&] { return released; });
    }
  };
  // Before Start there is no poll that could be stuck, so even a moment an hour ahead gives true.
  EXPECT_TRUE(manager->ShowsProgressSince(timer.Now() + std::chrono::hours(1)));
  ASSERT_EQ(manager->Start(), 0);
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, kPatience, [&] { return reads == 5; }));
  }
  // The fake time stands still during the hang, so the last progress cannot be later than Now. A
  // moment one second ahead therefore gives false, while one an hour back gives true from the
  // progress made before the hang.
  EXPECT_FALSE(manager->ShowsProgressSince(timer.Now() + std::chrono::seconds(1)));
  EXPECT_TRUE(manager->ShowsProgressSince(timer.Now() - std::chrono::hours(1)));
  manager->Stop();
  {
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
  }
  changed.notify_all();
  manager.reset();
}

// A stop that comes while a reply is being read: an event already taken from
// the controller is still dispatched; after the open reply no event is asked
// for any more.
TEST_F(NotifyManagerTest, AStopDuringAReadKeepsWhatWasTakenAndAsksForNothingMore) {
  const struct {
    uint32_t stopAtRead;
    std::vector<std::string> steps;
    std::size_t events;
  } cases[] = {
      {2048, {"open", "read40", "query", "read2048", "disconnect"}, 1},
      {40, {"open", "read40", "disconnect"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAtRead);
    // The firmware keeps its calls across the cases, so each case looks only at those after this
    // mark.
    const std::size_t before = events.firmware->Calls().size();
    events.replies[0].assign({{false, 108, EventRecordBytes('E', 0x2C4E3149, "Disk failed")}});
    SetUpChannel(1);
    events.firmware->on_call = [this, &c](const FirmwareCall& call) {
      // This runs on the notify thread itself, so Stop must not join it.
      if (call.opcode == 0x3C && call.length == c.stopAtRead) manager->Stop();
    };
    RecordingMailer fresh;
    manager = std::make_unique<NotifyManager>(*channel, traps, fresh, logger, out, "QVRLBN-EVT",
                                              timer);
    ASSERT_EQ(manager->Start(), 0);
    // The stop comes from the read itself; the thread then ends on its own.
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<FirmwareCall> calls = events.firmware->Calls();
      // In the second case the last call is still the first case's disconnect until new calls
      // arrive, hence the size check. Waiting before reset matters too: reset also stops the
      // thread and would hide a Stop from the hook that had no effect.
      return calls.size() > before && calls.back().data == "Socket disconnect!";
    }));
    manager.reset();
    // The hook refers to this round's `c`, so it is removed before the next round.
    events.firmware->on_call = nullptr;
    const std::vector<FirmwareCall> calls = events.firmware->Calls();
    EXPECT_EQ(Steps({calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()}, 0),
              c.steps);
    ASSERT_EQ(fresh.Events().size(), c.events);
    if (c.events == 1) {
      EXPECT_EQ(fresh.Events()[0].second, "At 2005-03-17 14:05:09 Controller 1:\r\n Disk failed");
    }
  }
}

TEST_F(NotifyManagerTest, StopDuringThePauseEndsItAtOnce) {
  // With no controllers a cycle makes no transfer but still comes to its pause.
  SetUpChannel(0);
  ASSERT_EQ(manager->Start(), 0);
  // The fake pause would block for ever; only Stop's signal can end it.
  ASSERT_TRUE(timer.AwaitCyclePause(1));
  manager->Stop();
  manager.reset();
  EXPECT_TRUE(events.firmware->Calls().empty());
}

TEST_F(NotifyManagerTest, AStoppedManagerStartsAgain) {
  events.replies[0].push_back({false, 2048, EventRecordBytes('I', 0, "one")});
  events.replies[0].push_back({false, 2048, EventRecordBytes('I', 0, "two")});
  events.replies[0].push_back(kTypeOneReply);
  SetUpChannel(1);
  ASSERT_EQ(manager->Start(), 0);
  ASSERT_TRUE(timer.AwaitCyclePause(1));
  manager->Stop();
  // freeCyclePauses is 0, so both runs block in their pause. The timer counts on across the
  // restart, which makes the second run's pause number 2.
  ASSERT_EQ(manager->Start(), 0);  // joins the stopped thread first
  ASSERT_TRUE(timer.AwaitCyclePause(2));
  manager.reset();
  EXPECT_EQ(out.str(), "Get event: one\r\nGet event: two\r\n");
  EXPECT_TRUE(logger.Entries().empty());
}

}  // namespace
}  // namespace qv
