#include "tunnel/tunnel_handler.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller_channel.h"
#include "testing/fake_clock.h"
#include "tunnel/fake_firmware.h"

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

// One log of reads ("R"), writes ("W<n>") and pauses ("S<ms>") in order. A
// pause returns at once, as if it had run its full length.
class PaceLog : public Sleeper {
 public:
  std::vector<std::string> entries;
  std::function<void(int sleeps)> after_sleep;
  int sleeps = 0;

  void PauseMs(const ClientSession&, uint64_t, int milliseconds) override {
    entries.push_back("S" + std::to_string(milliseconds));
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
struct TunnelRig {
  TunnelRig()
      : firmware_(std::make_shared<FakeFirmware>()),
        channel_(std::make_unique<FakeScsiBackend>(firmware_, 2), [](const char*) {}),
        handler_(channel_, pace_) {
    channel_.Enumerate();
    firmware_->on_call = [this](const FirmwareCall& call) { pace_.Record(call); };
    session_.instanceId = 7;
    session_.bufferId = 2;
    session_.controllerIndex = 0;
    session_.SetState(SessionState::kRunning);
    browser_.session = &session_;
  }

  // Reads answer from this list in order, then report nothing pending.
  void ScriptReads(std::vector<ReadReply> replies) {
    auto queue = std::make_shared<std::deque<ReadReply>>(replies.begin(), replies.end());
    firmware_->SetReadResponder([queue](const FirmwareCall&) {
      if (queue->empty()) return ReadReply{};
      ReadReply reply = queue->front();
      queue->pop_front();
      return reply;
    });
  }
  void EndSessionAfterSleeps(int count) {
    pace_.after_sleep = [this, count](int sleeps) {
      if (sleeps == count) session_.SetState(SessionState::kClosing);
    };
  }
  std::vector<std::string> WrittenData() {
    std::vector<std::string> data;
    for (const auto& call : firmware_->Writes()) data.push_back(call.data);
    return data;
  }

  std::shared_ptr<FakeFirmware> firmware_;
  PaceLog pace_;
  ControllerChannel channel_;
  TunnelHandler handler_;
  ClientSession session_;
  ScriptedBrowser browser_;
};

class TunnelHandlerTest : public ::testing::Test, public TunnelRig {};

// The handler with its real pauses on a clock that stands still: a pause
// ends only when the session signals, or when the test moves the clock. The
// send side runs on a thread of its own, as it does on a server.
struct StoppedClockRig : TunnelRig {
  StoppedClockRig() { firmware_->on_call = [this](const FirmwareCall& call) { Count(call); }; }
  // Ends the session first, so a failed test does not leave the send side
  // waiting on the stopped clock.
  ~StoppedClockRig() {
    if (!sender_.joinable()) return;
    session_.SetState(SessionState::kEnded);
    sender_.join();
  }

  void StartSendSide() {
    sender_ = std::thread([this] { woken_handler_.ServeSend(&browser_, &session_); });
  }
  // Waits for the send side to end; its records may be read afterwards.
  void JoinSendSide() { sender_.join(); }
  int Reads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reads_;
  }

  FakeClock clock_;
  Sleeper sleeper_{clock_};
  TunnelHandler woken_handler_{channel_, sleeper_};

 private:
  void Count(const FirmwareCall& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (call.opcode == 0x3C) ++reads_;
  }

  std::mutex mutex_;
  int reads_ = 0;  // guarded by mutex_
  std::thread sender_;
};

class TunnelHandlerStoppedClockTest : public ::testing::Test, public StoppedClockRig {};

// The receive side's hand-overs, played by the test, each end the pause the
// send side is in.
TEST_F(TunnelHandlerStoppedClockTest, EachHandOverEndsThePauseItFalls) {
  ScriptReads({{false, 5, "hello"}});
  StartSendSide();
  ASSERT_TRUE(clock_.AwaitWaitsBegun(1)) << "the not-connected pause";
  session_.SetHandOver(HandOver::kAwaitingBrowser);  // the connect message is written
  // Read 1 brings data, read 2 is empty and notices the hand-over, read 3
  // is empty and pauses.
  ASSERT_TRUE(clock_.AwaitWaitsBegun(2));
  EXPECT_EQ(Reads(), 3);
  // New browser data written: the step ends, read 4 is empty and notices
  // the hand-over, read 5 is empty and pauses.
  session_.SetHandOver(HandOver::kAwaitingBrowser);
  ASSERT_TRUE(clock_.AwaitWaitsBegun(3));
  EXPECT_EQ(Reads(), 5);
  session_.SetHandOver(HandOver::kReceiveEnded);
  JoinSendSide();
  EXPECT_EQ(Reads(), 5);
  EXPECT_EQ(browser_.sent, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(clock_.Now(), Clock::TimePoint{});
}

TEST_F(TunnelHandlerStoppedClockTest, APauseWithoutASignalRunsItsLengthOnTheClock) {
  session_.SetHandOver(HandOver::kNoticed);
  StartSendSide();
  ASSERT_TRUE(clock_.AwaitWaitsBegun(1));
  clock_.Advance(std::chrono::milliseconds(TunnelHandler::kPollStepMs - 1));
  EXPECT_FALSE(clock_.AwaitWaitsBegun(2, std::chrono::milliseconds(20)));
  EXPECT_EQ(Reads(), 1);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock_.AwaitWaitsBegun(2));
  EXPECT_EQ(Reads(), 2);
  session_.SetState(SessionState::kClosing);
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
    rig.session_.SetHandOver(c.before);
    rig.StartSendSide();
    ASSERT_TRUE(rig.clock_.AwaitWaitsBegun(1));
    c.end(rig.session_);
    rig.JoinSendSide();
    EXPECT_EQ(rig.Reads(), c.reads);
    EXPECT_TRUE(rig.browser_.sent.empty());
  }
}

TEST_F(TunnelHandlerTest, ChannelSeesOneControllerPerFakePort) {
  ASSERT_EQ(channel_.Count(), 2u);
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
    fresh.browser_.chunks.assign(c.chunks.begin(), c.chunks.end());
    fresh.handler_.ServeReceive(&fresh.browser_, &fresh.session_);
    std::vector<std::string> expected = {kConnect};
    expected.insert(expected.end(), c.chunks.begin(), c.chunks.end());
    expected.push_back(kDisconnect);
    EXPECT_EQ(fresh.WrittenData(), expected);
    for (const auto& call : fresh.firmware_->Writes()) {
      EXPECT_EQ(call.port, 0u);
      EXPECT_EQ(call.bufferId, 2);
      EXPECT_EQ(call.instanceId, 7);
      EXPECT_EQ(call.length, call.data.size());
    }
    EXPECT_EQ(fresh.browser_.receive_calls, static_cast<int>(c.chunks.size()) + 1);
  }
}

TEST_F(TunnelHandlerTest, TransfersGoToTheSessionsController) {
  session_.controllerIndex = 1;
  session_.instanceId = 64;
  browser_.chunks = {"hi"};
  handler_.ServeReceive(&browser_, &session_);
  ASSERT_EQ(firmware_->Writes().size(), 3u);
  for (const auto& call : firmware_->Writes()) {
    EXPECT_EQ(call.port, 1u);
    EXPECT_EQ(call.instanceId, 64);
  }
}

TEST_F(TunnelHandlerTest, HandOverIsAwaitingBrowserWheneverTheReceiveSideWaitsForTheBrowser) {
  browser_.chunks = {"one", "two"};
  EXPECT_EQ(session_.Handed(), HandOver::kNothing);
  handler_.ServeReceive(&browser_, &session_);
  EXPECT_EQ(browser_.hand_over_at_receive,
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
    fresh.firmware_->SetWriteResponder([&c](const FirmwareCall&) { return c.result; });
    fresh.browser_.chunks = {"data"};
    fresh.handler_.ServeReceive(&fresh.browser_, &fresh.session_);
    EXPECT_EQ(fresh.WrittenData(), (std::vector<std::string>{kConnect}));
    EXPECT_EQ(fresh.browser_.receive_calls, 0);
    EXPECT_EQ(fresh.session_.Handed(), HandOver::kReceiveEnded);
  }
}

TEST_F(TunnelHandlerTest, SendSideThatNeverSawTheSessionRunFollowsAnEndedReceiveSide) {
  // The receive side ends (connect refused) before the send side has seen
  // the session running; the server then marks the session closing.
  firmware_->SetWriteResponder([](const FirmwareCall&) -> int64_t { return -1; });
  handler_.ServeReceive(&browser_, &session_);
  session_.SetState(SessionState::kClosing);
  handler_.ServeSend(&browser_, &session_);  // returns instead of waiting for ever
  EXPECT_EQ(firmware_->Writes().size(), 1u);
  EXPECT_TRUE(pace_.entries.size() == 1) << "no reads, no sleeps";
}

TEST_F(TunnelHandlerTest, SendSideStopsPollingOnceTheReceiveSideHasEnded) {
  browser_.chunks = {"request"};
  handler_.ServeReceive(&browser_, &session_);
  size_t calls = firmware_->Calls().size();
  handler_.ServeSend(&browser_, &session_);  // the session is still running here
  EXPECT_EQ(firmware_->Calls().size(), calls) << "no read after the disconnect";
}

TEST_F(TunnelHandlerTest, ShortChunkWriteEndsTheReceiveSideButStillDisconnects) {
  firmware_->SetWriteResponder([](const FirmwareCall& call) -> int64_t {
    return call.data == "second" ? 3 : call.length;
  });
  browser_.chunks = {"first", "second", "third"};
  handler_.ServeReceive(&browser_, &session_);
  EXPECT_EQ(WrittenData(),
            (std::vector<std::string>{kConnect, "first", "second", kDisconnect}));
}

TEST_F(TunnelHandlerTest, ReceiveSideLeavesWhenTheStateDropsBetweenChunks) {
  firmware_->SetWriteResponder([this](const FirmwareCall& call) -> int64_t {
    if (call.data == "first") session_.SetState(SessionState::kClosing);
    return call.length;
  });
  browser_.chunks = {"first", "second"};
  handler_.ServeReceive(&browser_, &session_);
  EXPECT_EQ(WrittenData(), (std::vector<std::string>{kConnect, "first", kDisconnect}));
}

TEST_F(TunnelHandlerTest, EndedSessionIsNeverServed) {
  session_.SetState(SessionState::kEnded);
  handler_.ServeReceive(&browser_, &session_);
  handler_.ServeSend(&browser_, &session_);
  EXPECT_TRUE(firmware_->Calls().empty());
  EXPECT_EQ(browser_.receive_calls, 0);
  EXPECT_TRUE(browser_.sent.empty());
}

TEST_F(TunnelHandlerTest, SendSideWaitsInLongStepsUntilTheStreamIsConnected) {
  EndSessionAfterSleeps(3);
  handler_.ServeSend(&browser_, &session_);
  EXPECT_EQ(pace_.entries, (std::vector<std::string>{"S100", "S100", "S100"}));
}

TEST_F(TunnelHandlerTest, IdlePollingSlowsDownStepByStepToFortySleeps) {
  session_.SetHandOver(HandOver::kNoticed);
  // 120 empty reads: 61 x 1 + (2 + ... + 40) + 20 x 40 sleeps.
  int total = 61;
  for (int steps = 2; steps <= 40; ++steps) total += steps;
  total += 20 * 40;
  EndSessionAfterSleeps(total);
  handler_.ServeSend(&browser_, &session_);

  std::vector<int> counts = pace_.SleepsAfterEachRead();
  ASSERT_EQ(counts.size(), 120u);
  for (size_t i = 0; i < counts.size(); ++i) {
    int read = static_cast<int>(i) + 1;
    int expected = std::clamp(read - 60, 1, 40);
    ASSERT_EQ(counts[i], expected) << "after empty read " << read;
  }
  for (const auto& call : firmware_->Calls()) {
    EXPECT_EQ(call.opcode, 0x3C);
    EXPECT_EQ(call.length, 2048u);
    EXPECT_EQ(call.bufferId, 2);
    EXPECT_EQ(call.instanceId, 7);
  }
  EXPECT_TRUE(browser_.sent.empty());
}

TEST_F(TunnelHandlerTest, DataAfterEmptyReadsReachesTheBrowserAndResetsThePace) {
  session_.SetHandOver(HandOver::kNoticed);
  std::vector<ReadReply> replies(80, ReadReply{});
  replies.push_back({false, 300, std::string(300, 'p')});
  ScriptReads(replies);
  // 80 empty reads (61 + 2 + ... + 20 sleeps), the data, one empty read.
  int total = 61;
  for (int steps = 2; steps <= 20; ++steps) total += steps;
  EndSessionAfterSleeps(total + 1);
  handler_.ServeSend(&browser_, &session_);

  ASSERT_EQ(browser_.sent, (std::vector<std::string>{std::string(300, 'p')}));
  EXPECT_EQ(browser_.send_timeouts, (std::vector<int>{8'000'000}));
  std::vector<int> counts = pace_.SleepsAfterEachRead();
  ASSERT_EQ(counts.size(), 82u);
  EXPECT_EQ(counts[79], 20);
  EXPECT_EQ(counts[80], 0) << "the read that brought data is followed at once";
  EXPECT_EQ(counts[81], 1) << "the pace starts again from the beginning";
}

TEST_F(TunnelHandlerTest, FiveEmptyReadsThenDataDeliversExactlyThatData) {
  session_.SetHandOver(HandOver::kNoticed);
  std::string payload(300, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i);
  std::vector<ReadReply> replies(5, ReadReply{});
  replies.push_back({false, 300, payload + std::string(100, 'x')});
  ScriptReads(replies);
  EndSessionAfterSleeps(6);
  handler_.ServeSend(&browser_, &session_);
  EXPECT_EQ(browser_.sent, (std::vector<std::string>{payload}));
}

TEST_F(TunnelHandlerTest, BrowserDataCutsTheCurrentPauseShort) {
  session_.SetHandOver(HandOver::kNoticed);
  // 100 empty reads bring the pause to 40 steps; browser data arrives during
  // the fifth step of the pause after read 101.
  int before = 61;
  for (int steps = 2; steps <= 40; ++steps) before += steps;
  before += 40;  // read 101's pause is running now
  pace_.after_sleep = [this, before](int sleeps) {
    if (sleeps == before - 40 + 5) session_.SetHandOver(HandOver::kAwaitingBrowser);
    if (sleeps == before - 40 + 5 + 2) session_.SetState(SessionState::kClosing);
  };
  handler_.ServeSend(&browser_, &session_);
  std::vector<int> counts = pace_.SleepsAfterEachRead();
  ASSERT_EQ(counts.size(), 103u);
  EXPECT_EQ(counts[99], 40);
  EXPECT_EQ(counts[100], 5) << "pause ended at the next step after the flag";
  EXPECT_EQ(counts[101], 1) << "back-off count restarted at 2";
  EXPECT_EQ(session_.Handed(), HandOver::kNoticed);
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
    fresh.session_.SetHandOver(HandOver::kNoticed);
    fresh.ScriptReads({c.reply, c.reply});
    int result = c.send_result;
    fresh.browser_.send_result = [result](int) { return result; };
    fresh.handler_.ServeSend(&fresh.browser_, &fresh.session_);
    EXPECT_EQ(fresh.firmware_->Calls().size(), 1u);
    EXPECT_EQ(fresh.browser_.sent.size(), c.sends);
    EXPECT_TRUE(fresh.pace_.entries.size() == 1) << "no sleeping before ending";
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
    fresh.session_.SetHandOver(HandOver::kNoticed);
    fresh.ScriptReads({{false, c.claimed, std::string(2048, 'f')}});
    fresh.EndSessionAfterSleeps(1);
    fresh.handler_.ServeSend(&fresh.browser_, &fresh.session_);
    EXPECT_EQ(fresh.browser_.sent, (std::vector<std::string>{std::string(2048, 'f')}));
  }
}

TEST_F(TunnelHandlerTest, ClaimsEveryConnection) {
  EXPECT_TRUE(handler_.IsOwnProtocol(&browser_));
  EXPECT_TRUE(handler_.IsOwnProtocol(nullptr));
}

}  // namespace
}  // namespace qv
