#include "net/client_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testing/fake_clock.h"

namespace qv {
namespace {

TEST(ClientSessionTest, StartsEndedWithNothingHandedOver) {
  ClientSession session;
  EXPECT_EQ(session.State(), SessionState::kEnded);
  EXPECT_EQ(session.Handed(), HandOver::kNothing);
  EXPECT_EQ(session.Signals(), 0u);
}

TEST(ClientSessionTest, ReleasingASideClosesThenEndsTheSession) {
  ClientSession session;
  // A new session is kEnded, and releasing that would report the last side at once.
  session.SetState(SessionState::kRunning);
  EXPECT_FALSE(session.ReleaseSide());
  EXPECT_EQ(session.State(), SessionState::kClosing);
  EXPECT_TRUE(session.ReleaseSide());
  EXPECT_EQ(session.State(), SessionState::kEnded);
}

TEST(ClientSessionTest, ExchangeChangesOnlyTheExpectedHandOver) {
  struct Case {
    const char* name;
    HandOver before;
    bool exchanged;
    HandOver after;
  };
  const Case cases[] = {
      {"awaiting browser", HandOver::kAwaitingBrowser, true, HandOver::kNoticed},
      {"nothing yet", HandOver::kNothing, false, HandOver::kNothing},
      {"already noticed", HandOver::kNoticed, false, HandOver::kNoticed},
      {"receive ended", HandOver::kReceiveEnded, false, HandOver::kReceiveEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session;
    session.SetHandOver(c.before);
    // Read after the setup, because SetHandOver is itself a signal.
    uint64_t seen = session.Signals();
    EXPECT_EQ(session.ExchangeHandOver(HandOver::kAwaitingBrowser, HandOver::kNoticed),
              c.exchanged);
    EXPECT_EQ(session.Handed(), c.after);
    EXPECT_EQ(session.Signals() != seen, c.exchanged) << "only a change is a signal";
  }
}

TEST(ClientSessionTest, EveryChangeIsOneSignal) {
  ClientSession session;
  session.SetState(SessionState::kLaunching);
  session.SetState(SessionState::kRunning);
  session.SetHandOver(HandOver::kAwaitingBrowser);
  session.ReleaseSide();
  // Two state changes, one hand-over and one release make 4.
  EXPECT_EQ(session.Signals(), 4u);
}

// A change made between reading the count and beginning the wait is not
// lost: the wait returns at once.
TEST(ClientSessionTest, AChangeBeforeTheWaitEndsItAtOnce) {
  ClientSession session;
  uint64_t seen = session.Signals();
  session.SetHandOver(HandOver::kAwaitingBrowser);
  // Would block forever if the change made before it were lost.
  session.WaitForSignal(seen);
  // Nothing advances this clock, so the timeout cannot be what ends the wait.
  FakeClock frozen;
  EXPECT_TRUE(session.WaitForSignalFor(frozen, seen, std::chrono::milliseconds(20)));
}

TEST(ClientSessionTest, AWaitEndsWhenTheOtherSideSignals) {
  struct Case {
    const char* name;
    void (*change)(ClientSession&);
  };
  const Case cases[] = {
      {"state", [](ClientSession& s) { s.SetState(SessionState::kClosing); }},
      {"hand-over", [](ClientSession& s) { s.SetHandOver(HandOver::kReceiveEnded); }},
      {"release", [](ClientSession& s) { s.ReleaseSide(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session;
    session.SetState(SessionState::kRunning);
    // Taken after the move to kRunning; an older count would end the wait before the change under
    // test.
    uint64_t seen = session.Signals();
    // Without launch::async the wait could be deferred until get(), and wait_for would then report
    // deferred instead of timeout.
    auto waited = std::async(std::launch::async, [&] { session.WaitForSignal(seen); });
    // Twenty real milliseconds without a result show the wait blocking. If the thread is slow to
    // start, the test still passes, because the count was read beforehand.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    c.change(session);
    waited.get();
  }
}

// On a clock that stands still, a timed wait ends only on a signal; the
// clock's time moving past its end ends it without one.
TEST(ClientSessionTest, ATimedWaitEndsOnASignalOrWhenItsTimeHasPassed) {
  FakeClock clock;
  ClientSession session;
  uint64_t seen = session.Signals();
  auto signalled = std::async(std::launch::async, [&] {
    return session.WaitForSignalFor(clock, seen, std::chrono::milliseconds(20));
  });
  // The signal must come after the wait has begun; otherwise this would only repeat the case of a
  // change made before the wait.
  ASSERT_TRUE(clock.AwaitWaitsBegun(1));
  session.SetHandOver(HandOver::kAwaitingBrowser);
  EXPECT_TRUE(signalled.get());

  // The hand-over above changed the count, so the old one would end the second wait at once.
  seen = session.Signals();
  auto timed_out = std::async(std::launch::async, [&] {
    return session.WaitForSignalFor(clock, seen, std::chrono::milliseconds(20));
  });
  // This is the second wait begun on the same clock, hence 2.
  ASSERT_TRUE(clock.AwaitWaitsBegun(2));
  // 19 ms of clock time is one short of the timeout, so the wait must still hold; the next 1 ms
  // reaches 20 and ends it without a signal.
  clock.Advance(std::chrono::milliseconds(19));
  // This pause is real time, which the fake clock does not count.
  EXPECT_EQ(timed_out.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(timed_out.get());
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using Activity = ClientSession::Activity;
using Flow = ClientSession::Flow;

// A time point n seconds after the clock's epoch; the tests rely only on such times being equal or
// different.
Clock::TimePoint Second(int n) { return Clock::TimePoint{} + std::chrono::seconds(n); }

// The server chose on the record it saw; what the handler did after the look
// decides whether the connection is shut down at once, leaves after its
// answer, or (a stream that moved bytes) is not asked at all.
TEST(ClientSessionTest, RequestLeaveCutsNoAnswerAndNoStreamThatMovedSinceTheLook) {
  struct Case {
    const char* name;
    void (*before)(ClientSession&);  // the state at the look
    void (*after)(ClientSession&);   // what happens between the look and the request
    bool shutNow;
    bool leaving;
  };
  const auto nothing = [](ClientSession&) {};
  const Case cases[] = {
      {"opened, still silent", [](ClientSession& s) { s.MarkOpened(Second(1)); }, nothing, true,
       true},
      {"idle, still idle", [](ClientSession& s) { s.MarkIdle(Second(1)); }, nothing, true, true},
      {"idle, then a request began: answered first",
       [](ClientSession& s) { s.MarkIdle(Second(1)); },
       [](ClientSession& s) { s.BeginRequest(Second(5)); }, false, true},
      {"a request stalled at the look, still stalled",
       [](ClientSession& s) { s.BeginRequest(Second(1)); }, nothing, true, true},
      {"a stalled request completed: its answer runs",
       [](ClientSession& s) { s.BeginRequest(Second(1)); },
       [](ClientSession& s) { s.BeginResponse(); }, false, true},
      {"answering", [](ClientSession& s) { s.BeginResponse(); }, nothing, false, true},
      {"a quiet stream, still quiet",
       [](ClientSession& s) {
         s.BeginTransfer(Second(1), Flow::kToBrowser);
         s.EndTransfer(Second(1));
       },
       nothing, true, true},
      {"a quiet stream that began a transfer: not asked",
       [](ClientSession& s) {
         s.BeginTransfer(Second(1), Flow::kToBrowser);
         s.EndTransfer(Second(1));
       },
       [](ClientSession& s) { s.BeginTransfer(Second(5), Flow::kToBrowser); }, false, false},
      {"a quiet stream that moved bytes since: not asked",
       [](ClientSession& s) {
         s.BeginTransfer(Second(1), Flow::kToBrowser);
         s.EndTransfer(Second(1));
       },
       [](ClientSession& s) {
         s.BeginTransfer(Second(5), Flow::kToBrowser);
         s.EndTransfer(Second(5));
       },
       false, false},
      {"nothing reported", nothing, nothing, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSession session;
    c.before(session);
    const ClientSession::IdleRecord seen = session.Idle();
    c.after(session);
    EXPECT_EQ(session.RequestLeave(seen), c.shutNow);
    EXPECT_EQ(session.Idle().leaving, c.leaving);
    if (c.leaving) {
      EXPECT_FALSE(session.MarkIdle(Second(9))) << "leaves after its answer";
    }
  }
}

TEST(ClientSessionTest, ARequestReaderReportsEachStepWithItsTime) {
  ClientSession session;
  EXPECT_EQ(session.Idle().activity, Activity::kUnreported);
  // Each step gets its own second, so a stamp left over from the step before would fail the
  // comparison.
  session.MarkOpened(Second(1));
  EXPECT_EQ(session.Idle().activity, Activity::kOpened);
  EXPECT_EQ(session.Idle().since, Second(1));
  EXPECT_TRUE(session.BeginRequest(Second(2)));
  EXPECT_EQ(session.Idle().activity, Activity::kRequest);
  EXPECT_EQ(session.Idle().since, Second(2));
  // BeginResponse takes no time, so only the activity is checked after it.
  session.BeginResponse();
  EXPECT_EQ(session.Idle().activity, Activity::kResponse);
  EXPECT_TRUE(session.MarkIdle(Second(3)));
  EXPECT_EQ(session.Idle().activity, Activity::kIdle);
  EXPECT_EQ(session.Idle().since, Second(3));
}

TEST(ClientSessionTest, AStreamCountsItsTransfersAndStampsBothEnds) {
  ClientSession session;
  session.BeginTransfer(Second(1), Flow::kConnect);
  session.BeginTransfer(Second(2), Flow::kFromBrowser);
  EXPECT_TRUE(session.Idle().awaitingAnswer) << "browser bytes went out last";
  EXPECT_FALSE(session.Idle().answered) << "the connect message is no answer";
  EXPECT_EQ(session.Idle().transfers, 2);
  session.EndTransfer(Second(3));
  EXPECT_EQ(session.Idle().transfers, 1);
  session.EndTransfer(Second(4));
  ClientSession::IdleRecord idle = session.Idle();
  EXPECT_EQ(idle.activity, Activity::kStreaming);
  EXPECT_EQ(idle.transfers, 0);
  EXPECT_EQ(idle.since, Second(4));
  session.BeginTransfer(Second(5), Flow::kToBrowser);
  session.EndTransfer(Second(5));
  EXPECT_FALSE(session.Idle().awaitingAnswer) << "the far end answered";
  session.BeginTransfer(Second(6), Flow::kFromBrowser);
  EXPECT_TRUE(session.Idle().answered) << "a stream that was answered once moves both ways";
}

// The wait for the far end's answer is dated from the first browser bytes
// it has not answered: bytes that keep trickling in do not renew it, they
// are counted.
TEST(ClientSessionTest, AnAwaitedAnswerIsDatedFromTheFirstUnansweredBytes) {
  ClientSession session;
  session.BeginTransfer(Second(1), Flow::kFromBrowser, 3);
  session.EndTransfer(Second(1));
  session.BeginTransfer(Second(2), Flow::kFromBrowser, 4);
  session.EndTransfer(Second(2));
  EXPECT_EQ(session.Idle().awaitingSince, Second(1));
  EXPECT_EQ(session.Idle().since, Second(2));
  EXPECT_EQ(session.Idle().unansweredPieces, 2);
  EXPECT_EQ(session.Idle().unansweredBytes, 7u);
  session.BeginTransfer(Second(3), Flow::kToBrowser, 9);  // the far end answers
  session.EndTransfer(Second(3));
  EXPECT_EQ(session.Idle().unansweredPieces, 0);
  EXPECT_EQ(session.Idle().unansweredBytes, 0u);
  session.BeginTransfer(Second(4), Flow::kFromBrowser, 5);
  EXPECT_EQ(session.Idle().awaitingSince, Second(4));
  EXPECT_EQ(session.Idle().unansweredPieces, 1);
  EXPECT_EQ(session.Idle().unansweredBytes, 5u);
}

}  // namespace
}  // namespace qv
