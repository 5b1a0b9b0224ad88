/*
 * Checks the notify manager from a queued event to the trap, the mail and the output line, against
 * emulated controllers. Tests set up events or faults through the emulator's control commands, let
 * the manager poll on its own thread for a set number of cycles, stop it, and then look at the
 * recording sinks and the emulator's trace file. A clock that jumps ahead instead of sleeping
 * drives the cycles and holds the notify thread at its last pause, so the number of polls in a
 * trace is exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "controller/controller_channel.h"
#include "emulator/background_emulator.h"
#include "emulator/event_commands.h"
#include "emulator/emulator_layout.h"
#include "testing/recording_logger.h"
#include "notify/event_token.h"
#include "notify/notify_manager.h"
#include "platform/scsi_emulator_backend.h"
#include "snmp/trap_notifier.h"
#include "testing/memory_file_system.h"
#include "testing/recording_mailer.h"
#include "testing/recording_trap_sender.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    m_path = fs::temp_directory_path() / ("qvnotify-" + std::to_string(random()));
    fs::create_directories(m_path);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  std::string Path(const std::string& name = "") const { return (m_path / name).string(); }

 private:
  fs::path m_path;
};

// Time moves by the waits only, so a stuck controller is given up at once;
// the first `cycles` - 1 cycle pauses pass (after running `onCyclePause`),
// the next one waits for the stop.
class CycleTimer : public Clock {
 public:
  explicit CycleTimer(int cycles) : m_cycles(cycles) {}
  TimePoint Now() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_now;
  }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
               std::chrono::milliseconds timeout, const std::function<bool()>& done) override {
    // A stop already requested returns here, before time moves or a pause is counted.
    if (done()) return true;
    int pause = 0;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_now += timeout;
      // Only waits of at least kCyclePause count as the end of a cycle; shorter ones, such as
      // those between reply reads, just move the time.
      if (timeout >= NotifyManager::kCyclePause) pause = ++m_pauses;
    }
    if (pause == 0) return done();
    // Called without m_mutex, so the callback may use Now(). What it queues is in place before the
    // next cycle: with 3 cycles it runs at pauses 1 and 2, and pause 3 blocks below.
    if (pause < m_cycles && onCyclePause) onCyclePause(pause);
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_changed.notify_all();
    }
    // The one real wait: it releases the caller's lock while blocked, so the stopping thread can
    // take that lock, and returns only once done() holds.
    if (pause >= m_cycles) changed.wait(lock, done);
    return done();
  }
  // False after 60 real seconds, so a hung notify thread fails the test instead of blocking it.
  bool AwaitLastPause() {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, std::chrono::seconds(60),
                              [this] { return m_pauses >= m_cycles; });
  }

  std::function<void(int pause)> onCyclePause;  // runs on the notify thread

 private:
  const int m_cycles;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  TimePoint m_now{};
  int m_pauses = 0;
};

// One traced READ/WRITE BUFFER: "open", "read40", "query", "read2048",
// "disconnect" (by direction and length), and what it carried.
struct TracedTransfer {
  uint32_t port = 0;
  std::string step;
  unsigned bufferId = 0;
  unsigned instanceId = 0;
  std::string verdict;
};

// Picks the READ BUFFER (3C) and WRITE BUFFER (3B) commands out of the trace in file order and
// skips other lines. The CDB is 32 hex digits, two a byte: the buffer id is byte 2, the instance
// id byte 3 and the length bytes 6 to 8. A 3C command with length digits 000028 becomes "read40";
// a 3B command with 00009C, which is 156, becomes "open".
std::vector<TracedTransfer> TracedTransfers(const std::string& path) {
  std::ifstream file(path);
  std::vector<TracedTransfer> transfers;
  for (std::string line; std::getline(file, line);) {
    const size_t cdbAt = line.find(" cdb=");
    if (cdbAt == std::string::npos) continue;
    const std::string cdb = line.substr(cdbAt + 5, 32);
    const unsigned opcode = std::stoul(cdb.substr(0, 2), nullptr, 16);
    if (opcode != 0x3B && opcode != 0x3C) continue;
    TracedTransfer transfer;
    // The port number starts at the fifth character and ends at the first space.
    transfer.port = static_cast<uint32_t>(std::stoul(line.substr(4, line.find(' ') - 4)));
    transfer.bufferId = static_cast<unsigned>(std::stoul(cdb.substr(4, 2), nullptr, 16));
    transfer.instanceId = static_cast<unsigned>(std::stoul(cdb.substr(6, 2), nullptr, 16));
    const unsigned long length = std::stoul(cdb.substr(12, 6), nullptr, 16);
    if (opcode == 0x3C) {
      transfer.step = "read" + std::to_string(length);
    } else {
      transfer.step = length == 156 ? "open" : length == 100 ? "query"
                      : length == 18 ? "disconnect" : "write" + std::to_string(length);
    }
    transfer.verdict = line.substr(line.find(" -> ") + 4);
    transfers.push_back(transfer);
  }
  return transfers;
}

// Steps of `port`, a run of equal reads shown once with "...".
std::vector<std::string> Steps(const std::vector<TracedTransfer>& transfers, uint32_t port) {
  std::vector<std::string> steps;
  for (const TracedTransfer& transfer : transfers) {
    if (transfer.port != port) continue;
    // Matches the plain step and the already marked one, so three read40 in a row give one
    // "read40...". Equal writes are never merged.
    if (!steps.empty() && (steps.back() == transfer.step || steps.back() == transfer.step + "...") &&
        transfer.step.rfind("read", 0) == 0) {
      steps.back() = transfer.step + "...";
      continue;
    }
    steps.push_back(transfer.step);
  }
  return steps;
}

std::vector<std::string> Repeat(const std::vector<std::string>& steps, int times) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

// The plain read names also assert that each reply came at the first read; a repeated read would
// show "...".
const std::vector<std::string> kPoll = {"open", "read40", "query", "read2048", "disconnect"};

// Two controllers (ports 0 and 1) in the emulator, the event service on
// each, a channel enumerated against them and a manager with recording
// sinks.
class NotifyOnEmulator : public ::testing::Test {
 protected:
  // ASSERT macros cannot be used in a constructor, so a failed step here is recorded and the
  // set-up goes on.
  NotifyOnEmulator() {
    EmulatorLayout layout;
    std::string error;
    EXPECT_TRUE(layout.AddDefaultPorts(2, &error)) << error;
    BufferServiceRegistry registry;
    RegisterEventService(registry,
                         std::make_shared<EventServiceState>(kDefaultEventToken, m_pending));
    m_emulator = std::make_unique<BackgroundEmulator>(std::move(layout), m_dir.Path(),
                                                      m_dir.Path("trace"), registry);
    EXPECT_TRUE(m_emulator->Ready()) << m_emulator->Error();
    // The backend finds the emulator through the shared directory, so the emulator has to be ready
    // before Enumerate looks for its two ports.
    m_channel = std::make_unique<ControllerChannel>(
        std::make_unique<EmulatorScsiBackend>(m_dir.Path()), [](const char*) {});
    m_channel->Enumerate();
    EXPECT_EQ(m_channel->Count(), 2u);
    m_traps.SetLevelFlags(7);
    EXPECT_EQ(m_traps.SetTrapClient(1, "127.0.0.1", 1162, nullptr), 0);
  }

  void Control(const std::string& command, const std::string& reply = "ok") {
    EXPECT_EQ(m_emulator->Control(command), reply) << command;
  }
  // Runs `cycles` cycles, then stops and joins the manager.
  void Run(CycleTimer& timer) {
    // The manager uses the caller's timer, which outlives it because the manager is destroyed when
    // Run returns.
    NotifyManager manager(*m_channel, m_traps, m_mailer, m_logger, m_out, kDefaultEventToken,
                          timer);
    // A failed ASSERT leaves only Run; the calling test still goes on to its own checks.
    ASSERT_EQ(manager.Start(), 0);
    ASSERT_TRUE(timer.AwaitLastPause());
  }
  std::vector<TracedTransfer> Trace() { return TracedTransfers(m_dir.Path("trace")); }

  // Declared first and so destroyed last: the directory outlives the emulator and the channel that
  // work in it.
  TempDir m_dir;
  PendingEvents m_pending;
  std::unique_ptr<BackgroundEmulator> m_emulator;
  std::unique_ptr<ControllerChannel> m_channel;
  MemoryFileSystem m_files;
  ConfigStore m_store{m_files};
  RecordingTrapSender m_sender;
  std::ostringstream m_trapLines;
  TrapNotifier m_traps{m_store, m_sender, m_trapLines};
  RecordingMailer m_mailer;
  RecordingLogger m_logger;
  std::ostringstream m_out;
};

// The texts number controllers from 1, so port 0 reads "Controller 1". The output stream gets the
// bare event text, the trap and the mail the stamped one.
TEST_F(NotifyOnEmulator, AnErrorAndAWarningOfTwoControllersComeInOneCycle) {
  Control("event 0 E date=2C4E3149 Disk failed", "ok queued");
  Control("event 1 W date=FC4E3149 Battery low", "ok queued");
  CycleTimer timer(2);
  Run(timer);
  const std::string error = "At 2005-03-17 14:05:09 Controller 1:\r\n Disk failed";
  const std::string warning = "At 2031-03-17 14:05:09 Controller 2:\r\n Battery low";
  EXPECT_EQ(m_out.str(), "Get event: Disk failed\r\nGet event: Battery low\r\n");
  EXPECT_THAT(m_sender.Texts(), ElementsAre(error, warning));
  EXPECT_THAT(m_mailer.Events(),
              ElementsAre(std::make_pair(int{'E'}, error), std::make_pair(int{'W'}, warning)));

  // The second cycle found nothing pending (type-1 replies) and still
  // closed each exchange.
  const std::vector<TracedTransfer> trace = Trace();
  for (const TracedTransfer& transfer : trace) {
    EXPECT_EQ(transfer.bufferId, 1u);
    EXPECT_EQ(transfer.instanceId, 65u);
    EXPECT_EQ(transfer.verdict.rfind("ok moved=", 0), 0u) << transfer.verdict;
  }
  EXPECT_EQ(Steps(trace, 0), Repeat(kPoll, 2));
  EXPECT_EQ(Steps(trace, 1), Repeat(kPoll, 2));
  // Port 0 is polled whole before port 1 in each cycle.
  ASSERT_EQ(trace.size(), 20u);
  // Five transfers make a poll, so i / 5 numbers the polls and even ones belong to port 0: i = 7
  // is poll 1 on port 1, i = 12 is poll 2 on port 0.
  for (size_t i = 0; i < trace.size(); ++i) EXPECT_EQ(trace[i].port, (i / 5) % 2) << i;
  // Index 3 is the read2048 of port 0's first poll, and 13 the same step one cycle (10 transfers)
  // later.
  EXPECT_EQ(trace[3].verdict, "ok moved=108");   // the error's record
  EXPECT_EQ(trace[13].verdict, "ok moved=100");  // a type-1 record
}

// Each cycle meets a different record: a bad magic, one cut short, then a whole one. Only the last
// may reach the sinks, yet all three polls run through to the disconnect.
TEST_F(NotifyOnEmulator, BrokenRecordsAreDroppedAndTheDisconnectStillWritten) {
  Control("event-fault magic");
  Control("event 0 E bad magic", "ok queued");
  CycleTimer timer(3);
  // Runs on the notify thread between two cycles, so the fault changes only after the previous
  // record has been read.
  timer.onCyclePause = [this](int pause) {
    if (pause == 1) {
      Control("event-fault short 60");
      Control("event 0 E cut short", "ok queued");
    } else {
      Control("event-fault none");
      Control("event 0 I date=2C4E3149 whole", "ok queued");
    }
  };
  Run(timer);
  EXPECT_EQ(m_out.str(), "Get event: whole\r\n");
  EXPECT_THAT(m_mailer.Events(),
              ElementsAre(std::make_pair(
                  int{'I'}, std::string("At 2005-03-17 14:05:09 Controller 1:\r\n whole"))));
  const std::vector<TracedTransfer> trace = Trace();
  EXPECT_EQ(Steps(trace, 0), Repeat(kPoll, 3));
  EXPECT_EQ(Steps(trace, 1), Repeat(kPoll, 3));
}

TEST_F(NotifyOnEmulator, AStuckControllerIsGivenUpAndTheNextOnePolled) {
  Control("event-fault stuck");
  Control("event 1 E never seen", "ok queued");
  CycleTimer timer(1);
  Run(timer);
  EXPECT_EQ(m_out.str(), "");
  const std::vector<TracedTransfer> trace = Trace();
  // With no reply there is no query and no read2048, but the disconnect is still written.
  EXPECT_THAT(Steps(trace, 0), ElementsAre("open", "read40...", "disconnect"));
  EXPECT_THAT(Steps(trace, 1), ElementsAre("open", "read40...", "disconnect"));
  size_t reads = 0;
  for (const TracedTransfer& transfer : trace) reads += transfer.step == "read40";
  // The clock moves only by the waits, so the read count is exact: kReplyWaitLimit.count() reads
  // for each of the two ports, without real waiting.
  EXPECT_EQ(reads, 2u * NotifyManager::kReplyWaitLimit.count());
}

TEST_F(NotifyOnEmulator, AWrongTokenFailsTheOpenAndNothingElseIsSent) {
  CycleTimer timer(1);
  // Built here because Run passes the default token.
  NotifyManager manager(*m_channel, m_traps, m_mailer, m_logger, m_out, "WRONG-TOKN", timer);
  ASSERT_EQ(manager.Start(), 0);
  ASSERT_TRUE(timer.AwaitLastPause());
  // The manager is still in scope, so it is stopped by hand before the trace is read.
  manager.Stop();
  const std::vector<TracedTransfer> trace = Trace();
  EXPECT_THAT(Steps(trace, 0), ElementsAre("open", "disconnect"));
  // Guards trace[0] below, since a failed EXPECT does not end the test.
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0].verdict, "failed service: open record: wrong token");
}

// The two constants are separate definitions; if they drifted apart, opens would fail as in the
// wrong-token test.
TEST(EventTokenDefaults, TheProgramAndTheEmulatorAgree) {
  EXPECT_STREQ(kDefaultEventToken, kDefaultEmulatorEventToken);
  EXPECT_TRUE(IsValidEventToken(kDefaultEventToken));
}

}  // namespace
}  // namespace qv
