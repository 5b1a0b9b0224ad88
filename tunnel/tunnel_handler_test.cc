#include "tunnel/tunnel_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_wait.h"
#include "common/service_metrics.h"
#include "controller/controller_channel.h"
#include "testing/fake_clock.h"
#include "testing/fake_firmware.h"

namespace qv {
namespace {

using testing_support::FakeFirmware;
using testing_support::FakeScsiBackend;
using testing_support::FirmwareCall;
using testing_support::ReadReply;

const std::string kConnect("Socket connect!\0", 16);
const std::string kDisconnect("Socket disconnect!\0", 19);

// A browser connection scripted by the test: Receive hands out the queued
// chunks, then reports the peer gone. Records what is sent and the hand-over
// seen at each receive.
class ScriptedBrowser : public CommClient {
 public:
  std::deque<std::string> chunks;
  std::vector<std::string> sent;
  std::vector<int> send_timeouts;
  std::vector<HandOver> hand_over_at_receive;
  std::function<int(int length)> send_result = [](int length) { return length; };
  ClientSession* session = nullptr;
  int receive_calls = 0;

  int Peek(char*, int, int) override { return kCommError; }
  int Receive(char* buffer, int size, int timeout_us) override {
    ++receive_calls;
    EXPECT_EQ(timeout_us, kTimeoutForever);
    if (session) hand_over_at_receive.push_back(session->Handed());
    if (chunks.empty()) return kCommError;
    std::string chunk = chunks.front();
    chunks.pop_front();
    EXPECT_LE(static_cast<int>(chunk.size()), size);
    chunk.copy(buffer, chunk.size());
    return static_cast<int>(chunk.size());
  }
  int Send(const char* data, int length, int timeout_us) override {
    sent.emplace_back(data, static_cast<size_t>(length));
    send_timeouts.push_back(timeout_us);
    return send_result(length);
  }
  int IsConnected() override { return 1; }
  int GetTimings(double*) override { return 0; }
  int Close() override { return 0; }
  int ReportBroken(int code) override { return code; }
};

// The clock a PaceLog's handler reads: it moves only when a test says so,
// so how long the handler holds gathered chunks never depends on how fast
// the machine runs the test.
struct StillClockHolder {
  FakeClock still_clock;
};

// One log of reads ("R"), writes ("W<n>"), pauses ("S<ms>") and quick looks
// ("U<us>") in order. A pause returns at once, as if it had run its full
// length.
class PaceLog : private StillClockHolder, public Sleeper {
 public:
  PaceLog() : Sleeper(still_clock) {}
  FakeClock& StillClock() { return still_clock; }
  std::vector<std::string> entries;
  std::function<void(int sleeps)> after_sleep;
  int sleeps = 0;

  void PauseMs(const ClientSession&, uint64_t, int milliseconds) override {
    entries.push_back("S" + std::to_string(milliseconds));
    ++sleeps;
    if (after_sleep) after_sleep(sleeps);
  }
  void PauseUs(const ClientSession&, uint64_t, int microseconds) override {
    entries.push_back("U" + std::to_string(microseconds));
    ++sleeps;
    if (after_sleep) after_sleep(sleeps);
  }
  void Record(const FirmwareCall& call) {
    entries.push_back(call.opcode == 0x3C ? "R" : "W" + std::to_string(call.length));
  }
  // Sleeps that followed each read, in order of the reads.
  std::vector<int> SleepsAfterEachRead() const {
    std::vector<int> counts;
    for (const auto& entry : entries) {
      if (entry == "R") counts.push_back(0);
      else if (entry == "S20" && !counts.empty()) ++counts.back();
    }
    return counts;
  }
};

// The handler on a real channel over the fake firmware, with one session
// (instance 7, buffer 2, controller 0, running) and one scripted browser.
// `m_handler` paces in poll steps alone; `m_quickHandler` also makes the
// quick looks after activity.
struct TunnelRig {
  TunnelRig()
      : m_firmware(std::make_shared<FakeFirmware>()),
        m_channel(std::make_unique<FakeScsiBackend>(m_firmware, 2), [](const char*) {}),
        m_handler(m_channel, m_pace, 0),
        m_quickHandler(m_channel, m_pace) {
    m_channel.Enumerate();
    m_firmware->on_call = [this](const FirmwareCall& call) { m_pace.Record(call); };
    m_session.instanceId = 7;
    m_session.bufferId = 2;
    m_session.controllerIndex = 0;
    m_session.SetState(SessionState::kRunning);
    m_browser.session = &m_session;
  }

  // Reads answer from this list in order, then report nothing pending.
  void ScriptReads(std::vector<ReadReply> replies) {
    auto queue = std::make_shared<std::deque<ReadReply>>(replies.begin(), replies.end());
    m_firmware->SetReadResponder([queue](const FirmwareCall&) {
      if (queue->empty()) return ReadReply{};
      ReadReply reply = queue->front();
      queue->pop_front();
      return reply;
    });
  }
  void EndSessionAfterSleeps(int count) {
    m_pace.after_sleep = [this, count](int sleeps) {
      if (sleeps == count) m_session.SetState(SessionState::kClosing);
    };
  }
  std::vector<std::string> WrittenData() {
    std::vector<std::string> data;
    for (const auto& call : m_firmware->Writes()) data.push_back(call.data);
    return data;
  }

  std::shared_ptr<FakeFirmware> m_firmware;
  PaceLog m_pace;
  ControllerChannel m_channel;
  TunnelHandler m_handler;
  TunnelHandler m_quickHandler;
  ClientSession m_session;
  ScriptedBrowser m_browser;
};

class TunnelHandlerTest : public ::testing::Test, public TunnelRig {};

// The handler with its real pauses on a clock that stands still: a pause
// ends only when the session signals, or when the test moves the clock. The
// send side runs on a thread of its own, as it does on a server.
struct StoppedClockRig : TunnelRig {
  StoppedClockRig() { m_firmware->on_call = [this](const FirmwareCall& call) { Count(call); }; }
  // Ends the session first, so a failed test does not leave the send side
  // waiting on the stopped clock.
  ~StoppedClockRig() {
    if (!m_sender.joinable()) return;
    m_session.SetState(SessionState::kEnded);
    m_sender.join();
  }

  void StartSendSide() {
    m_sender = std::thread([this] { m_wokenHandler.ServeSend(&m_browser, &m_session); });
  }
  // Waits for the send side to end; its records may be read afterwards.
  void JoinSendSide() { m_sender.join(); }
  int Reads() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_reads;
  }

  FakeClock m_clock;
  Sleeper m_sleeper{m_clock};
  TunnelHandler m_wokenHandler{m_channel, m_sleeper, 0};

 private:
  void Count(const FirmwareCall& call) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (call.opcode == 0x3C) ++m_reads;
  }

  std::mutex m_mutex;
  int m_reads = 0;  // guarded by m_mutex
  std::thread m_sender;
};

class TunnelHandlerStoppedClockTest : public ::testing::Test, public StoppedClockRig {};

// The receive side's hand-overs, played by the test, each end the pause the
// send side is in.
TEST_F(TunnelHandlerStoppedClockTest, EachHandOverEndsThePauseItFalls) {
  ScriptReads({{false, 5, "hello"}});
  StartSendSide();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1)) << "the not-connected pause";
  m_session.SetHandOver(HandOver::kAwaitingBrowser);  // the connect message is written
  // Read 1 brings data, read 2 is empty and notices the hand-over, read 3
  // is empty and pauses.
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(2));
  EXPECT_EQ(Reads(), 3);
  // New browser data written: the step ends, read 4 is empty and notices
  // the hand-over, read 5 is empty and pauses.
  m_session.SetHandOver(HandOver::kAwaitingBrowser);
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(3));
  EXPECT_EQ(Reads(), 5);
  m_session.SetHandOver(HandOver::kReceiveEnded);
  JoinSendSide();
  EXPECT_EQ(Reads(), 5);
  EXPECT_EQ(m_browser.sent, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(m_clock.Now(), Clock::TimePoint{});
}

// A browser whose receive waits until the test lets it go, then reports the
// peer gone.
class HeldBrowser : public ScriptedBrowser {
 public:
  int Receive(char*, int, int) override {
    while (released.load() == 0) WaitWhileEqual(released, 0);
    return kCommError;
  }
  void Release() {
    released = 1;
    WakeAllWaiting(released);
  }
  std::atomic<uint32_t> released{0};  // waited on as the locks wait
};

// The real receive side: writing the connect message hands over and so ends
// the send side's not-connected pause, with the clock never moved.
TEST_F(TunnelHandlerStoppedClockTest, TheConnectMessageEndsTheNotConnectedPause) {
  HeldBrowser browser;
  StartSendSide();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1)) << "the not-connected pause";
  EXPECT_EQ(Reads(), 0);
  std::thread receiver([&] { m_wokenHandler.ServeReceive(&browser, &m_session); });
  // Once connected the send side reads, notices the hand-over, reads again
  // and only then waits for a poll step.
  EXPECT_TRUE(m_clock.AwaitWaitsBegun(2));
  EXPECT_EQ(Reads(), 2);
  browser.Release();
  receiver.join();
  JoinSendSide();
  EXPECT_EQ(WrittenData(), (std::vector<std::string>{kConnect, kDisconnect}));
  EXPECT_EQ(m_clock.Now(), Clock::TimePoint{});
}

TEST_F(TunnelHandlerStoppedClockTest, APauseWithoutASignalRunsItsLengthOnTheClock) {
  m_session.SetHandOver(HandOver::kNoticed);
  StartSendSide();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  m_clock.Advance(std::chrono::milliseconds(TunnelHandler::kPollStepMs - 1));
  EXPECT_FALSE(m_clock.AwaitWaitsBegun(2, std::chrono::milliseconds(20)));
  EXPECT_EQ(Reads(), 1);
  m_clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(2));
  EXPECT_EQ(Reads(), 2);
  m_session.SetState(SessionState::kClosing);
  JoinSendSide();
  EXPECT_EQ(Reads(), 2);
}

TEST(TunnelHandlerStoppedClock, TheEndOfTheOtherSideEndsEitherPauseAtOnce) {
  struct Case {
    const char* name;
    HandOver before;  // kNothing: the not-connected pause; kNoticed: a poll step
    void (*end)(ClientSession&);
    int reads;
  };
  const Case cases[] = {
      {"connect refused, not-connected pause", HandOver::kNothing,
       [](ClientSession& s) { s.SetHandOver(HandOver::kReceiveEnded); }, 0},
      {"session closing, not-connected pause", HandOver::kNothing,
       [](ClientSession& s) { s.SetState(SessionState::kClosing); }, 0},
      {"receive side ended, poll step", HandOver::kNoticed,
       [](ClientSession& s) { s.SetHandOver(HandOver::kReceiveEnded); }, 1},
      {"session closing, poll step", HandOver::kNoticed,
       [](ClientSession& s) { s.SetState(SessionState::kClosing); }, 1},
      {"session ended, poll step", HandOver::kNoticed,
       [](ClientSession& s) { s.SetState(SessionState::kEnded); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoppedClockRig rig;
    rig.m_session.SetHandOver(c.before);
    rig.StartSendSide();
    ASSERT_TRUE(rig.m_clock.AwaitWaitsBegun(1));
    c.end(rig.m_session);
    rig.JoinSendSide();
    EXPECT_EQ(rig.Reads(), c.reads);
    EXPECT_TRUE(rig.m_browser.sent.empty());
  }
}

// A browser connection both sides of the handler use from their threads:
// Receive waits for a chunk the test pushes or for Shutdown (then reports the
// peer gone), as a socket does.
class PushedBrowser : public ScriptedBrowser {
 public:
  int Receive(char* buffer, int size, int) override {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [&] { return !m_queue.empty() || m_shut; });
    if (m_queue.empty()) return kCommError;
    std::string chunk = m_queue.front().substr(0, static_cast<size_t>(size));
    m_queue.pop_front();
    chunk.copy(buffer, chunk.size());
    return static_cast<int>(chunk.size());
  }
  int Send(const char*, int length, int) override {
    ++sends;
    return length;
  }
  int Shutdown() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_shutdowns;
    m_shut = true;
    m_changed.notify_all();
    return 0;
  }
  void Push(const std::string& chunk) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_queue.push_back(chunk);
    m_changed.notify_all();
  }
  int Shutdowns() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_shutdowns;
  }
  std::atomic<int> sends{0};

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::string> m_queue;  // guarded by m_mutex
  bool m_shut = false;              // guarded by m_mutex
  int m_shutdowns = 0;              // guarded by m_mutex
};

// Both sides on the stopped clock with a limit of one minute: the clock is
// moved in steps, and between them the send side is seen back in a pause.
struct IdleLimitRig : StoppedClockRig {
  static constexpr std::chrono::minutes kLimit{1};

  // The stream is connected (at time 0) before the send side starts, so
  // every pause it makes is a poll step.
  IdleLimitRig() {
    m_wokenHandler.SetIdleLimit(kLimit);
    m_receiveSide = std::thread([this] { m_wokenHandler.ServeReceive(&m_pushed, &m_session); });
    m_connected = Eventually([this] { return m_session.Handed() == HandOver::kAwaitingBrowser; });
    m_sendSide = std::thread([this] { m_wokenHandler.ServeSend(&m_pushed, &m_session); });
  }
  ~IdleLimitRig() {
    m_pushed.Shutdown();
    if (m_sendSide.joinable()) m_sendSide.join();
    if (m_receiveSide.joinable()) m_receiveSide.join();
  }
  // Waits until the send side has begun a pause after the ones counted.
  bool AwaitNextPause() {
    if (!m_clock.AwaitWaitsBegun(m_pauses + 1)) return false;
    m_pauses = m_clock.WaitsBegun();
    return true;
  }
  bool Advance(std::chrono::milliseconds step) {
    m_clock.Advance(step);
    return AwaitNextPause();
  }
  // Polls `condition` for up to ten seconds of real time.
  static bool Eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000 && !condition(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }
  bool AwaitWrites(std::size_t count) {
    return Eventually([&] { return m_firmware->Writes().size() >= count; });
  }
  // On failure the destructor's shutdown ends both sides.
  void ExpectEndedCleanly(const std::vector<std::string>& written) {
    const bool shut = Eventually([this] { return m_pushed.Shutdowns() == 1; });
    EXPECT_TRUE(shut) << "the send side shut the browser connection down";
    if (!shut) return;
    m_sendSide.join();
    m_receiveSide.join();
    EXPECT_EQ(WrittenData(), written) << "the receive side disconnected the stream";
  }

  PushedBrowser m_pushed;
  bool m_connected = false;
  std::thread m_receiveSide;
  std::thread m_sendSide;
  std::size_t m_pauses = 0;
};

TEST(TunnelIdleLimit, AStreamSilentBothWaysForTheLimitIsEndedCleanly) {
  IdleLimitRig rig;
  ASSERT_TRUE(rig.m_connected);
  ASSERT_TRUE(rig.AwaitNextPause());
  ASSERT_TRUE(rig.Advance(IdleLimitRig::kLimit - std::chrono::seconds(1)));
  EXPECT_EQ(rig.m_pushed.Shutdowns(), 0) << "a second before the limit";
  // The next step passes the limit: the send side ends without another pause.
  rig.m_clock.Advance(std::chrono::seconds(1));
  rig.ExpectEndedCleanly({kConnect, kDisconnect});
}

TEST(TunnelIdleLimit, BytesEitherWayStartTheLimitAgain) {
  struct Case {
    const char* name;
    void (*move)(IdleLimitRig& rig);
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"browser bytes to the firmware",
       [](IdleLimitRig& rig) {
         rig.m_pushed.Push("GET");
         EXPECT_TRUE(rig.AwaitWrites(2));
         EXPECT_TRUE(rig.AwaitNextPause());
       },
       {kConnect, "GET", kDisconnect}},
      {"firmware bytes to the browser",
       [](IdleLimitRig& rig) {
         auto once = std::make_shared<std::atomic<bool>>(true);
         rig.m_firmware->SetReadResponder([once](const FirmwareCall&) {
           return once->exchange(false) ? ReadReply{false, 2, "hi"} : ReadReply{};
         });
         EXPECT_TRUE(rig.Advance(std::chrono::milliseconds(TunnelHandler::kPollStepMs)));
         EXPECT_EQ(rig.m_pushed.sends.load(), 1);
       },
       {kConnect, kDisconnect}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleLimitRig rig;
    ASSERT_TRUE(rig.m_connected);
    ASSERT_TRUE(rig.AwaitNextPause());
    ASSERT_TRUE(rig.Advance(IdleLimitRig::kLimit - std::chrono::seconds(1)));
    c.move(rig);
    ASSERT_TRUE(rig.Advance(std::chrono::seconds(2)));
    EXPECT_EQ(rig.m_pushed.Shutdowns(), 0) << "the limit runs from the last byte";
    rig.m_clock.Advance(IdleLimitRig::kLimit);
    rig.ExpectEndedCleanly(c.written);
  }
}

TEST_F(TunnelHandlerTest, ChannelSeesOneControllerPerFakePort) {
  ASSERT_EQ(m_channel.Count(), 2u);
}

TEST_F(TunnelHandlerTest, ReceiveSideRelaysChunksBetweenConnectAndDisconnect) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const std::vector<Case> cases = {
      {"browser sends nothing", {}},
      {"one small request", {"GET / HTTP/1.0\r\n\r\n"}},
      {"a burst as the receive calls return it",
       {std::string(2048, 'a'), std::string(2048, 'b'), std::string(904, 'c')}},
      {"single bytes", {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig fresh;
    fresh.m_browser.chunks.assign(c.chunks.begin(), c.chunks.end());
    fresh.m_handler.ServeReceive(&fresh.m_browser, &fresh.m_session);
    std::vector<std::string> expected = {kConnect};
    expected.insert(expected.end(), c.chunks.begin(), c.chunks.end());
    expected.push_back(kDisconnect);
    EXPECT_EQ(fresh.WrittenData(), expected);
    for (const auto& call : fresh.m_firmware->Writes()) {
      EXPECT_EQ(call.port, 0u);
      EXPECT_EQ(call.bufferId, 2);
      EXPECT_EQ(call.instanceId, 7);
      EXPECT_EQ(call.length, call.data.size());
    }
    EXPECT_EQ(fresh.m_browser.receive_calls, static_cast<int>(c.chunks.size()) + 1);
  }
}

// A connection counts while the firmware has its stream, and the bytes
// either way count for the session's controller as they are relayed.
TEST_F(TunnelHandlerTest, ConnectionsAndBytesAreCountedForTheController) {
  ServiceMetrics metrics(0);
  m_handler.SetMetrics(&metrics);
  m_session.controllerIndex = 1;
  m_browser.chunks = {"GET / HTTP/1.0\r\n\r\n", "xy"};
  m_handler.ServeReceive(&m_browser, &m_session);
  EXPECT_EQ(metrics.TunnelConnectionsTotal(1), 1u);
  EXPECT_EQ(metrics.TunnelConnections(1), 0);
  EXPECT_EQ(metrics.TunnelBytes(1, TunnelDirection::kToController), 20u);
  EXPECT_EQ(metrics.TunnelConnectionsTotal(0), 0u);

  m_session.SetHandOver(HandOver::kNoticed);
  ScriptReads({{false, 300, std::string(300, 'p')}, {false, 2048, std::string(2048, 'q')}});
  EndSessionAfterSleeps(1);
  m_handler.ServeSend(&m_browser, &m_session);
  EXPECT_EQ(metrics.TunnelBytes(1, TunnelDirection::kFromController), 2348u);
}

// A stream the firmware refused was never relayed: it is not counted.
TEST_F(TunnelHandlerTest, ARefusedConnectIsNoConnection) {
  ServiceMetrics metrics(0);
  m_handler.SetMetrics(&metrics);
  m_firmware->SetWriteResponder([](const FirmwareCall&) { return int64_t{0}; });
  m_browser.chunks = {"GET / HTTP/1.0\r\n\r\n"};
  m_handler.ServeReceive(&m_browser, &m_session);
  EXPECT_EQ(metrics.TunnelConnectionsTotal(0), 0u);
  EXPECT_EQ(metrics.TunnelConnections(0), 0);
  EXPECT_EQ(metrics.TunnelBytes(0, TunnelDirection::kToController), 0u);
}

TEST_F(TunnelHandlerTest, TransfersGoToTheSessionsController) {
  m_session.controllerIndex = 1;
  m_session.instanceId = 64;
  m_browser.chunks = {"hi"};
  m_handler.ServeReceive(&m_browser, &m_session);
  ASSERT_EQ(m_firmware->Writes().size(), 3u);
  for (const auto& call : m_firmware->Writes()) {
    EXPECT_EQ(call.port, 1u);
    EXPECT_EQ(call.instanceId, 64);
  }
}

TEST_F(TunnelHandlerTest, HandOverIsAwaitingBrowserWheneverTheReceiveSideWaitsForTheBrowser) {
  m_browser.chunks = {"one", "two"};
  EXPECT_EQ(m_session.Handed(), HandOver::kNothing);
  m_handler.ServeReceive(&m_browser, &m_session);
  EXPECT_EQ(m_browser.hand_over_at_receive,
            (std::vector<HandOver>(3, HandOver::kAwaitingBrowser)));
}

TEST_F(TunnelHandlerTest, RejectedConnectMessageEndsWithoutAnyFurtherTraffic) {
  struct Case {
    const char* name;
    int64_t result;  // what the firmware does with the connect message
  };
  const std::vector<Case> cases = {
      {"request fails", -1},
      {"nothing taken", 0},
      {"one byte short", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig fresh;
    fresh.m_firmware->SetWriteResponder([&c](const FirmwareCall&) { return c.result; });
    fresh.m_browser.chunks = {"data"};
    fresh.m_handler.ServeReceive(&fresh.m_browser, &fresh.m_session);
    EXPECT_EQ(fresh.WrittenData(), (std::vector<std::string>{kConnect}));
    EXPECT_EQ(fresh.m_browser.receive_calls, 0);
    EXPECT_EQ(fresh.m_session.Handed(), HandOver::kReceiveEnded);
  }
}

TEST_F(TunnelHandlerTest, SendSideThatNeverSawTheSessionRunFollowsAnEndedReceiveSide) {
  // The receive side ends (connect refused) before the send side has seen
  // the session running; the server then marks the session closing.
  m_firmware->SetWriteResponder([](const FirmwareCall&) -> int64_t { return -1; });
  m_handler.ServeReceive(&m_browser, &m_session);
  m_session.SetState(SessionState::kClosing);
  m_handler.ServeSend(&m_browser, &m_session);  // returns instead of waiting for ever
  EXPECT_EQ(m_firmware->Writes().size(), 1u);
  EXPECT_TRUE(m_pace.entries.size() == 1) << "no reads, no sleeps";
}

TEST_F(TunnelHandlerTest, SendSideStopsPollingOnceTheReceiveSideHasEnded) {
  m_browser.chunks = {"request"};
  m_handler.ServeReceive(&m_browser, &m_session);
  size_t calls = m_firmware->Calls().size();
  m_handler.ServeSend(&m_browser, &m_session);  // the session is still running here
  EXPECT_EQ(m_firmware->Calls().size(), calls) << "no read after the disconnect";
}

TEST_F(TunnelHandlerTest, ShortChunkWriteEndsTheReceiveSideButStillDisconnects) {
  m_firmware->SetWriteResponder([](const FirmwareCall& call) -> int64_t {
    return call.data == "second" ? 3 : call.length;
  });
  m_browser.chunks = {"first", "second", "third"};
  m_handler.ServeReceive(&m_browser, &m_session);
  EXPECT_EQ(WrittenData(),
            (std::vector<std::string>{kConnect, "first", "second", kDisconnect}));
}

TEST_F(TunnelHandlerTest, ReceiveSideLeavesWhenTheStateDropsBetweenChunks) {
  m_firmware->SetWriteResponder([this](const FirmwareCall& call) -> int64_t {
    if (call.data == "first") m_session.SetState(SessionState::kClosing);
    return call.length;
  });
  m_browser.chunks = {"first", "second"};
  m_handler.ServeReceive(&m_browser, &m_session);
  EXPECT_EQ(WrittenData(), (std::vector<std::string>{kConnect, "first", kDisconnect}));
}

TEST_F(TunnelHandlerTest, EndedSessionIsNeverServed) {
  m_session.SetState(SessionState::kEnded);
  m_handler.ServeReceive(&m_browser, &m_session);
  m_handler.ServeSend(&m_browser, &m_session);
  EXPECT_TRUE(m_firmware->Calls().empty());
  EXPECT_EQ(m_browser.receive_calls, 0);
  EXPECT_TRUE(m_browser.sent.empty());
}

TEST_F(TunnelHandlerTest, SendSideWaitsInLongStepsUntilTheStreamIsConnected) {
  EndSessionAfterSleeps(3);
  m_handler.ServeSend(&m_browser, &m_session);
  EXPECT_EQ(m_pace.entries, (std::vector<std::string>{"S100", "S100", "S100"}));
}

TEST_F(TunnelHandlerTest, IdlePollingSlowsDownStepByStepToFortySleeps) {
  m_session.SetHandOver(HandOver::kNoticed);
  // 120 empty reads: 61 x 1 + (2 + ... + 40) + 20 x 40 sleeps.
  int total = 61;
  for (int steps = 2; steps <= 40; ++steps) total += steps;
  total += 20 * 40;
  EndSessionAfterSleeps(total);
  m_handler.ServeSend(&m_browser, &m_session);

  std::vector<int> counts = m_pace.SleepsAfterEachRead();
  ASSERT_EQ(counts.size(), 120u);
  for (size_t i = 0; i < counts.size(); ++i) {
    int read = static_cast<int>(i) + 1;
    int expected = std::clamp(read - 60, 1, 40);
    ASSERT_EQ(counts[i], expected) << "after empty read " << read;
  }
  for (const auto& call : m_firmware->Calls()) {
    EXPECT_EQ(call.opcode, 0x3C);
    EXPECT_EQ(call.length, 2048u);
    EXPECT_EQ(call.bufferId, 2);
    EXPECT_EQ(call.instanceId, 7);
  }
  EXPECT_TRUE(m_browser.sent.empty());
}

TEST_F(TunnelHandlerTest, DataAfterEmptyReadsReachesTheBrowserAndResetsThePace) {
  m_session.SetHandOver(HandOver::kNoticed);
  std::vector<ReadReply> replies(80, ReadReply{});
  replies.push_back({false, 300, std::string(300, 'p')});
  ScriptReads(replies);
  // 80 empty reads (61 + 2 + ... + 20 sleeps), the data, one empty read.
  int total = 61;
  for (int steps = 2; steps <= 20; ++steps) total += steps;
  EndSessionAfterSleeps(total + 1);
  m_handler.ServeSend(&m_browser, &m_session);

  ASSERT_EQ(m_browser.sent, (std::vector<std::string>{std::string(300, 'p')}));
  EXPECT_EQ(m_browser.send_timeouts, (std::vector<int>{8'000'000}));
  std::vector<int> counts = m_pace.SleepsAfterEachRead();
  ASSERT_EQ(counts.size(), 82u);
  EXPECT_EQ(counts[79], 20);
  EXPECT_EQ(counts[80], 0) << "the read that brought data is followed at once";
  EXPECT_EQ(counts[81], 1) << "the pace starts again from the beginning";
}

TEST_F(TunnelHandlerTest, FiveEmptyReadsThenDataDeliversExactlyThatData) {
  m_session.SetHandOver(HandOver::kNoticed);
  std::string payload(300, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
  std::vector<ReadReply> replies(5, ReadReply{});
  replies.push_back({false, 300, payload + std::string(100, 'x')});
  ScriptReads(replies);
  EndSessionAfterSleeps(6);
  m_handler.ServeSend(&m_browser, &m_session);
  EXPECT_EQ(m_browser.sent, (std::vector<std::string>{payload}));
}

TEST_F(TunnelHandlerTest, BrowserDataCutsTheCurrentPauseShort) {
  m_session.SetHandOver(HandOver::kNoticed);
  // 100 empty reads bring the pause to 40 steps; browser data arrives during
  // the fifth step of the pause after read 101.
  int before = 61;
  for (int steps = 2; steps <= 40; ++steps) before += steps;
  before += 40;  // read 101's pause is running now
  m_pace.after_sleep = [this, before](int sleeps) {
    if (sleeps == before - 40 + 5) m_session.SetHandOver(HandOver::kAwaitingBrowser);
    if (sleeps == before - 40 + 5 + 2) m_session.SetState(SessionState::kClosing);
  };
  m_handler.ServeSend(&m_browser, &m_session);
  std::vector<int> counts = m_pace.SleepsAfterEachRead();
  ASSERT_EQ(counts.size(), 103u);
  EXPECT_EQ(counts[99], 40);
  EXPECT_EQ(counts[100], 5) << "pause ended at the next step after the flag";
  EXPECT_EQ(counts[101], 1) << "back-off count restarted at 2";
  EXPECT_EQ(m_session.Handed(), HandOver::kNoticed);
}

std::vector<std::string> Repeated(std::vector<std::string> entries, int times) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), entries.begin(), entries.end());
  return all;
}

TEST_F(TunnelHandlerTest, AfterDataQuickLooksDoubleUpToAStepThenTheBackOffRuns) {
  m_session.SetHandOver(HandOver::kNoticed);
  ScriptReads({{false, 1, "a"}});
  EndSessionAfterSleeps(9 + 3);
  m_quickHandler.ServeSend(&m_browser, &m_session);
  std::vector<std::string> expected{"R"};
  for (int us = 50; us < 20000; us *= 2) {
    expected.push_back("R");
    expected.push_back("U" + std::to_string(us));
  }
  std::vector<std::string> steps = Repeated({"R", "S20"}, 3);
  expected.insert(expected.end(), steps.begin(), steps.end());
  EXPECT_EQ(m_pace.entries, expected);
  EXPECT_EQ(m_browser.sent, (std::vector<std::string>{"a"}));
}

TEST_F(TunnelHandlerTest, BrowserDataDuringTheQuickLooksStartsThemAgain) {
  m_session.SetHandOver(HandOver::kNoticed);
  m_pace.after_sleep = [this](int sleeps) {
    if (sleeps == 3) m_session.SetHandOver(HandOver::kAwaitingBrowser);
    if (sleeps == 5) m_session.SetState(SessionState::kClosing);
  };
  m_quickHandler.ServeSend(&m_browser, &m_session);
  EXPECT_EQ(m_pace.entries, (std::vector<std::string>{"R", "U50", "R", "U100", "R", "U200", "R",
                                                      "R", "U50", "R", "U100"}));
  EXPECT_EQ(m_session.Handed(), HandOver::kNoticed);
}

TEST_F(TunnelHandlerTest, BeforeTheStreamIsConnectedThereAreNoQuickLooks) {
  EndSessionAfterSleeps(2);
  m_quickHandler.ServeSend(&m_browser, &m_session);
  EXPECT_EQ(m_pace.entries, (std::vector<std::string>{"S100", "S100"}));
}

// Records how each chunk reaches the browser.
class PacketBrowser : public ScriptedBrowser {
 public:
  std::vector<std::string> log;
  int Send(const char* data, int length, int timeout_us) override {
    log.push_back("send" + std::to_string(length));
    return ScriptedBrowser::Send(data, length, timeout_us);
  }
  int SendMore(const char* data, int length, int timeout_us) override {
    log.push_back("more" + std::to_string(length));
    return ScriptedBrowser::Send(data, length, timeout_us);
  }
  void Flush() override { log.push_back("flush"); }
};

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece;
  return all;
}

// Full chunks are gathered into one send of up to 16 chunks (SendMore when
// the batch is full of them); a short chunk or an empty read sends what is
// gathered plainly, and an empty read after a SendMore flushes. The browser
// gets every byte once, in order.
TEST_F(TunnelHandlerTest, FullChunksGoOutInBatchesUntilAShortChunkOrAnEmptyRead) {
  struct Case {
    const char* name;
    std::vector<uint32_t> reads;  // sizes; 0 is an empty read
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"full chunks, a short one, nothing, a full one",
       {2048, 2048, 100, 0, 2048},
       {"send4196", "send2048"}},
      {"a batch full of full chunks", std::vector<uint32_t>(16, 2048), {"more32768", "flush"}},
      {"one more than a batch", std::vector<uint32_t>(17, 2048), {"more32768", "send2048"}},
      {"two batches", std::vector<uint32_t>(32, 2048), {"more32768", "more32768", "flush"}},
      {"short chunks each go out at once", {10, 20}, {"send10", "send20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig fresh;
    fresh.m_session.SetHandOver(HandOver::kNoticed);
    std::vector<ReadReply> replies;
    std::string expected;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      if (c.reads[i] == 0) {
        replies.push_back({});
        continue;
      }
      std::string chunk(c.reads[i], static_cast<char>('a' + i % 26));
      expected += chunk;
      replies.push_back({false, c.reads[i], chunk});
    }
    fresh.ScriptReads(replies);
    int empties = 0;
    for (uint32_t size : c.reads) empties += size == 0 ? 1 : 0;
    fresh.EndSessionAfterSleeps(empties + 1);
    PacketBrowser browser;
    fresh.m_handler.ServeSend(&browser, &fresh.m_session);
    EXPECT_EQ(browser.log, c.log);
    EXPECT_EQ(Joined(browser.sent), expected);
  }
}

// A slow controller's chunks are not held back for a batch: each one whose
// read took longer than the hold bound goes to the browser at once, plainly.
TEST_F(TunnelHandlerTest, ChunksOfASlowControllerGoOutAtOnce) {
  TunnelRig fresh;
  fresh.m_session.SetHandOver(HandOver::kNoticed);
  auto replies = std::make_shared<std::deque<ReadReply>>(std::deque<ReadReply>{
      {false, 2048, std::string(2048, 'a')},
      {false, 2048, std::string(2048, 'b')},
      {false, 100, std::string(100, 'c')}});
  FakeClock& clock = fresh.m_pace.StillClock();
  fresh.m_firmware->SetReadResponder([replies, &clock](const FirmwareCall&) {
    clock.Advance(std::chrono::milliseconds(1000));  // each read takes a second
    if (replies->empty()) return ReadReply{};
    ReadReply reply = replies->front();
    replies->pop_front();
    return reply;
  });
  fresh.EndSessionAfterSleeps(1);
  PacketBrowser browser;
  fresh.m_handler.ServeSend(&browser, &fresh.m_session);
  EXPECT_EQ(browser.log, (std::vector<std::string>{"send2048", "send2048", "send100"}));
}

// Chunks gathered when the send side ends still reach the browser, in one
// plain send, whichever way it ends.
TEST_F(TunnelHandlerTest, GatheredChunksReachTheBrowserWhenTheSendSideEnds) {
  struct Case {
    const char* name;
    std::function<ReadReply(TunnelRig&)> third_read;
    bool third_kept;  // the third read brought data
  };
  const std::vector<Case> cases = {
      {"the read fails", [](TunnelRig&) { return ReadReply{true, 0, ""}; }, false},
      {"the session stops running",
       [](TunnelRig& rig) {
         rig.m_session.SetState(SessionState::kClosing);
         return ReadReply{false, 2048, std::string(2048, 'c')};
       },
       true},
      {"the receive side ends",
       [](TunnelRig& rig) {
         rig.m_session.SetHandOver(HandOver::kReceiveEnded);
         return ReadReply{false, 2048, std::string(2048, 'c')};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig fresh;
    fresh.m_session.SetHandOver(HandOver::kNoticed);
    int reads = 0;
    fresh.m_firmware->SetReadResponder([&](const FirmwareCall&) {
      ++reads;
      if (reads == 1) return ReadReply{false, 2048, std::string(2048, 'a')};
      if (reads == 2) return ReadReply{false, 2048, std::string(2048, 'b')};
      if (reads == 3) return c.third_read(fresh);
      return ReadReply{};
    });
    PacketBrowser browser;
    fresh.m_handler.ServeSend(&browser, &fresh.m_session);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(browser.log, (std::vector<std::string>{c.third_kept ? "send6144" : "send4096"}));
    EXPECT_EQ(Joined(browser.sent), std::string(2048, 'a') + std::string(2048, 'b') +
                                        (c.third_kept ? std::string(2048, 'c') : std::string()));
  }
}

TEST_F(TunnelHandlerTest, SendSideEndsOnFailures) {
  struct Case {
    const char* name;
    ReadReply reply;
    int send_result;
    size_t sends;
  };
  const std::vector<Case> cases = {
      {"read request fails", {true, 0, ""}, 0, 0},
      {"browser send times out", {false, 10, "0123456789"}, kCommTimeout, 1},
      {"browser send is partial", {false, 10, "0123456789"}, -1, 1},
      {"browser gone", {false, 10, "0123456789"}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig fresh;
    fresh.m_session.SetHandOver(HandOver::kNoticed);
    fresh.ScriptReads({c.reply, c.reply});
    int result = c.send_result;
    fresh.m_browser.send_result = [result](int) { return result; };
    fresh.m_handler.ServeSend(&fresh.m_browser, &fresh.m_session);
    EXPECT_EQ(fresh.m_firmware->Calls().size(), 1u);
    EXPECT_EQ(fresh.m_browser.sent.size(), c.sends);
    EXPECT_TRUE(fresh.m_pace.entries.size() == 1) << "no sleeping before ending";
  }
}

TEST_F(TunnelHandlerTest, NeverSendsMoreThanOneBufferPerRead) {
  struct Case {
    const char* name;
    uint32_t claimed;
  };
  const std::vector<Case> cases = {{"full chunk", 2048}, {"device claims too much", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRig fresh;
    fresh.m_session.SetHandOver(HandOver::kNoticed);
    fresh.ScriptReads({{false, c.claimed, std::string(2048, 'f')}});
    fresh.EndSessionAfterSleeps(1);
    fresh.m_handler.ServeSend(&fresh.m_browser, &fresh.m_session);
    EXPECT_EQ(fresh.m_browser.sent, (std::vector<std::string>{std::string(2048, 'f')}));
  }
}

TEST_F(TunnelHandlerTest, ClaimsEveryConnection) {
  EXPECT_TRUE(m_handler.IsOwnProtocol(&m_browser));
  EXPECT_TRUE(m_handler.IsOwnProtocol(nullptr));
}

}  // namespace
}  // namespace qv
