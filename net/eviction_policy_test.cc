#include "net/eviction_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace qv {
namespace {

using Activity = ClientSession::Activity;
using Candidate = EvictionPolicy::Candidate;

// Every choice is made at second 100; times are seconds.
constexpr int kNow = 100;
// Takes fractions so that rows can sit just inside a limit, such as 99.01 for 0.99 s of silence.
// The cast is needed because a floating-point duration does not convert implicitly to a clock's
// integer ticks.
Clock::TimePoint At(double seconds) {
  return Clock::TimePoint{} + std::chrono::duration_cast<Clock::TimePoint::duration>(
                                  std::chrono::duration<double>(seconds));
}

constexpr char kA[] = "127.0.0.2";
constexpr char kB[] = "127.0.0.1";
constexpr char kC[] = "10.0.0.3";

Candidate Record(const char* peer, Activity activity, double since, int transfers = 0,
                 bool leaving = false) {
  return {peer, {activity, At(since), transfers, false, leaving}};
}
// Between requests since `since` (a console connection after an answer).
Candidate Idle(const char* peer, double since) { return Record(peer, Activity::kIdle, since); }
// Connected at `since`, no request yet.
Candidate Opened(const char* peer, double since) { return Record(peer, Activity::kOpened, since); }
// A request arriving since `since`.
Candidate Request(const char* peer, double since) {
  return Record(peer, Activity::kRequest, since);
}
// Answering a request.
Candidate Response(const char* peer) { return Record(peer, Activity::kResponse, 0); }
// A relayed stream whose last byte moved at `since`; `moving` sides busy now.
Candidate Stream(const char* peer, double since, int moving = 0) {
  return Record(peer, Activity::kStreaming, since, moving);
}
// A relayed stream whose last bytes, the browser's at `since`, await the
// far end's answer.
Candidate Awaiting(const char* peer, double since) {
  Candidate candidate = Stream(peer, since);
  candidate.idle.awaitingAnswer = true;
  candidate.idle.awaitingSince = At(since);
  candidate.idle.unansweredPieces = 1;
  return candidate;
}
// A relayed stream whose browser has sent bytes from `first` to `last`, and
// the far end has not answered.
Candidate Trickling(const char* peer, double first, double last) {
  Candidate candidate = Awaiting(peer, last);
  candidate.idle.awaitingSince = At(first);
  candidate.idle.unansweredPieces = 3;
  return candidate;
}
Candidate Unreported(const char* peer) { return Record(peer, Activity::kUnreported, 0); }

struct Case {
  const char* name;
  std::vector<Candidate> candidates;
  std::optional<std::size_t> chosen;
};

// The trace names the failing row, and EXPECT_EQ lets the rows after it still run.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EvictionPolicy::Choose(c.candidates, At(kNow)), c.chosen);
  }
}

// One address and the old rule among single-slot clients.
TEST(EvictionPolicyTest, TheConnectionQuietLongestGoes) {
  // The limits show in two rows. Silence since 99.01 lasts 0.99 s, so nobody goes even though kA
  // holds five slots. An opened connection silent since second 10 stays when it is its address's
  // only one, while an idle connection goes after just 0.1 s.
  Check({
      {"none", {}, std::nullopt},
      {"one address holding all: its longest idle",
       {Idle(kA, 50), Idle(kA, 20), Idle(kA, 90), Idle(kA, 30), Idle(kA, 70)}, 1},
      {"one address holding all, all silent since they opened: the oldest",
       {Opened(kA, 95), Opened(kA, 91), Opened(kA, 98), Opened(kA, 92), Opened(kA, 97)}, 1},
      {"one address holding all, silent and idle mixed: quiet longest",
       {Idle(kA, 60), Opened(kA, 40), Request(kA, 50), Idle(kA, 80), Opened(kA, 90)}, 1},
      {"one address holding all, each less than a second silent: nobody",
       {Opened(kA, 99.5), Opened(kA, 99.2), Request(kA, 99.9), Opened(kA, 99.1),
        Opened(kA, 99.01)},
       std::nullopt},
      {"single-slot clients: idle beats answering whose idle began earlier",
       {Response(kA), Response(kB), Idle(kC, 80)}, 2},
      {"single-slot clients: silent since opening are left alone",
       {Opened(kA, 10), Request(kB, 10), Idle(kC, 99.9)}, 2},
      {"single-slot clients, nobody idle: nobody", {Opened(kA, 10), Response(kB)}, std::nullopt},
      {"handlers that report nothing are never chosen",
       {Unreported(kA), Unreported(kA), Unreported(kA)}, std::nullopt},
  });
}

TEST(EvictionPolicyTest, TheAddressHoldingTheMostGivesUpASlot) {
  // The slot count outranks the idle time. In "three against two" kB has been idle since 5, but kA
  // holds three slots, so kA's oldest, from 40 at index 3, is chosen. The count includes
  // connections that may not go themselves: three responses make kA the largest holder, yet the
  // choice falls to kB's start at 30.
  Check({
      {"four against one: the four's longest idle though the one is idle longer",
       {Idle(kB, 10), Idle(kA, 60), Idle(kA, 50), Idle(kA, 70), Idle(kA, 80)}, 2},
      {"four silent against one idle: the four's oldest",
       {Idle(kB, 10), Opened(kA, 95), Opened(kA, 90), Opened(kA, 98), Opened(kA, 96)}, 2},
      {"three against two", {Idle(kB, 10), Idle(kA, 50), Idle(kB, 5), Idle(kA, 40), Idle(kA, 60)},
       3},
      {"the most holds none that may go: the next address's",
       {Response(kA), Response(kA), Response(kA), Idle(kB, 40), Idle(kB, 30)}, 4},
      {"the most holds only fresh ones: the next address's",
       {Opened(kA, 99.5), Opened(kA, 99.6), Opened(kA, 99.7), Idle(kB, 40), Idle(kB, 30)}, 4},
      {"two silent of one address against three single-slot idle",
       {Idle(kB, 10), Opened(kA, 50), Idle(kC, 20), Opened(kA, 40), Idle("10.0.0.4", 1)}, 3},
  });
}

TEST(EvictionPolicyTest, Ties) {
  // In the first row kC's start at 1 is the oldest but kC holds one slot, so the choice is between
  // kA and kB with two each, and kB's 40 wins. In the last row indexes 1 to 4 all tie at two slots
  // and second 40, so index 1 stays.
  Check({
      {"two addresses holding two each: the longest idle of both",
       {Idle(kA, 50), Idle(kB, 40), Idle(kA, 60), Idle(kB, 45), Idle(kC, 1)}, 1},
      {"equal idle starts: the first in the table", {Idle(kA, 40), Idle(kA, 40)}, 0},
      {"equal counts and equal starts: the first in the table",
       {Idle(kC, 5), Idle(kB, 40), Idle(kA, 40), Idle(kB, 40), Idle(kA, 40)}, 1},
  });
}

TEST(EvictionPolicyTest, AResponseInProgressIsNeverChosen) {
  // An idle connection needs no quiet time, so one idle for 0.01 s is chosen among responses.
  // Streams with transfers running are refused although their last byte dates from second 0. A
  // leaving record ends the search wherever it stands in the list, even with eligible idle ones
  // before or after it.
  Check({
      {"one address, all answering", {Response(kA), Response(kA), Response(kA)}, std::nullopt},
      {"one address, only one not answering",
       {Response(kA), Response(kA), Idle(kA, 99.99), Response(kA), Response(kA)}, 2},
      {"a stream moving bytes, silent long before the move",
       {Stream(kA, 0, 1), Stream(kA, 0, 2)}, std::nullopt},
      {"one already leaving while answering: nobody else",
       {Idle(kA, 10), Record(kA, Activity::kResponse, 0, 0, true), Idle(kA, 20)}, std::nullopt},
      {"one already leaving while idle: nobody else",
       {Record(kA, Activity::kIdle, 0, 0, true), Idle(kA, 0)}, std::nullopt},
  });
}

TEST(EvictionPolicyTest, RelayedStreamsAreQuietAfterASecondWithoutBytes) {
  // Two separate paths let a stream go. Silence for a second is enough at any slot count, as for
  // kB's only stream, silent since 30. Trickling(kA, 60, 99.5) has been silent for just 0.5 s but
  // unanswered for 40 s, and goes because kA holds three slots; its neighbours have waited 25 s
  // and 29 s and stay in flight. The same wait does not release a peer's only stream, and a
  // running transfer blocks both paths.
  Check({
      {"recent bytes against silent for long: the silent",
       {Stream(kA, 99.5), Stream(kA, 10), Stream(kA, 99.9)}, 1},
      {"all with bytes in the last second: nobody",
       {Stream(kA, 99.5), Stream(kA, 99.01), Stream(kA, 99.99)}, std::nullopt},
      {"exactly a second silent counts as quiet", {Stream(kA, 99.5), Stream(kA, 99)}, 1},
      {"a single-slot client's quiet stream may go",
       {Stream(kA, 99.9), Stream(kB, 30), Stream(kC, 99.8)}, 1},
      {"streams of the address holding the most go first",
       {Stream(kB, 10), Stream(kA, 50), Stream(kA, 40), Stream(kA, 99.9), Stream(kC, 5)}, 2},
      {"silent since the connect message", {Stream(kA, 98), Stream(kA, 97), Stream(kA, 99.9)},
       1},
      {"browser bytes awaiting the answer are in flight",
       {Awaiting(kA, 80), Awaiting(kA, 71), Stream(kA, 90)}, 2},
      {"an answer awaited for 30 s no more", {Awaiting(kA, 80), Awaiting(kA, 70)}, 1},
      {"an answer awaited, nobody else", {Awaiting(kA, 90), Awaiting(kA, 75)}, std::nullopt},
      {"bytes trickling unanswered for 30 s: that stream may go",
       {Trickling(kA, 75, 99.9), Trickling(kA, 60, 99.5), Trickling(kA, 71, 99.8)}, 1},
      {"trickling for less than 30 s is in flight",
       {Trickling(kA, 75, 99.9), Trickling(kA, 72, 99.5)}, std::nullopt},
      {"a client's only stream trickling is left alone",
       {Trickling(kA, 10, 99.9), Stream(kB, 99.9), Stream(kC, 99.8)}, std::nullopt},
      {"a trickling stream moving bytes right now is left alone",
       {[] { Candidate c = Trickling(kA, 10, 99.9); c.idle.transfers = 1; return c; }(),
        Trickling(kA, 75, 99.9)},
       std::nullopt},
  });
}

using Admission = EvictionPolicy::Admission;
using Verdict = Admission::Verdict;

const Admission kWait{Verdict::kWait};
const Admission kRefuse{Verdict::kRefuse};
Admission Ask(std::size_t index) { return {Verdict::kAsk, index}; }

std::string Text(const Admission& admission) {
  switch (admission.verdict) {
    case Verdict::kAsk:
      return "ask " + std::to_string(admission.index);
    case Verdict::kWait:
      return "wait";
    case Verdict::kRefuse:
      return "refuse";
  }
  return "?";
}

// A stream the far end has answered, whose browser has been sending
// unanswered bytes since `first`.
Candidate AnsweredTrickling(const char* peer, double first, double last) {
  Candidate candidate = Trickling(peer, first, last);
  candidate.idle.answered = true;
  return candidate;
}
// A stream the far end has answered, quiet since `since`.
Candidate Answered(const char* peer, double since) {
  Candidate candidate = Stream(peer, since);
  candidate.idle.answered = true;
  return candidate;
}

struct AdmissionCase {
  const char* name;
  std::vector<Candidate> holders;  // the five slots
  const char* newcomer;
  Admission expected;
};

void CheckAdmissions(const std::vector<AdmissionCase>& cases) {
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(EvictionPolicy::Admit(c.holders, c.newcomer, At(kNow))), Text(c.expected));
  }
}

std::vector<Candidate> FiveTrickling(const char* peer) {
  return {Trickling(peer, 91, 99.9), Trickling(peer, 90, 99.8), Trickling(peer, 95, 99.7),
          Trickling(peer, 92, 99.9), Trickling(peer, 93, 99.6)};
}

// Five slots.
TEST(EvictionPolicyTest, ANewcomerOfAnAddressHoldingMoreThanAQuarterTakesOnlyItsOwnSlots) {
  CheckAdmissions({
      {"one more of five trickling streams' address: closed at once", FiveTrickling(kA), kA,
       kRefuse},
      {"two of five is more than a quarter",
       {Trickling(kA, 90, 99), Trickling(kA, 91, 99), Trickling(kB, 80, 99),
        Trickling(kB, 81, 99), Trickling(kB, 82, 99)},
       kA, kRefuse},
      {"one of five is not: the biggest address's longest trickling goes",
       {Answered(kA, 99.9), Trickling(kB, 80, 99), Trickling(kB, 70, 99), Trickling(kB, 82, 99),
        Trickling(kB, 81, 99)},
       kA, Ask(2)},
      {"never another address's quiet stream",
       {Trickling(kA, 90, 99.9), Trickling(kA, 91, 99.9), Stream(kB, 10), Trickling(kA, 92, 99.9),
        Trickling(kA, 93, 99.9)},
       kA, kRefuse},
      {"streams answered once that trickle again trickle too",
       {AnsweredTrickling(kA, 90, 99.9), AnsweredTrickling(kA, 91, 99.9),
        AnsweredTrickling(kA, 92, 99.9), AnsweredTrickling(kA, 93, 99.9), Response(kB)},
       kA, kRefuse},
      {"its own quiet stream goes (a browser's sixth connection)",
       {Answered(kA, 50), Answered(kA, 40), Answered(kA, 60), Answered(kA, 99.9),
        Answered(kA, 70)},
       kA, Ask(1)},
      {"its own silent stream quiet for a second goes",
       {Stream(kA, 99.5), Stream(kA, 99.6), Stream(kA, 98.5), Stream(kA, 99.7),
        Stream(kA, 99.8)},
       kA, Ask(2)},
      {"its own stream trickling unanswered for 30 s goes",
       {Trickling(kA, 60, 99.9), Trickling(kA, 90, 99.9), Trickling(kA, 91, 99.9),
        Trickling(kA, 92, 99.9), Trickling(kA, 93, 99.9)},
       kA, Ask(0)},
      {"its own streams between requests, none quiet yet: it waits",
       {Answered(kA, 99.5), Answered(kA, 99.6), Trickling(kA, 90, 99.9), Answered(kA, 99.7),
        Answered(kA, 99.8)},
       kA, kWait},
      {"its own requests that came in one piece await their answers: it waits",
       {Awaiting(kA, 90), Awaiting(kA, 91), Awaiting(kA, 92), Awaiting(kA, 93), Awaiting(kA, 94)},
       kA, kWait},
      {"its own streams trickling for less than a second: it waits",
       {Trickling(kA, 99.5, 99.9), Trickling(kA, 99.2, 99.8), Trickling(kA, 99.1, 99.9),
        Trickling(kA, 99.3, 99.9), Trickling(kA, 99.4, 99.9)},
       kA, kWait},
      {"one already leaving: it waits for that slot",
       {Trickling(kA, 90, 99.9), Record(kA, Activity::kStreaming, 10, 0, true),
        Trickling(kA, 91, 99.9), Trickling(kA, 92, 99.9), Trickling(kA, 93, 99.9)},
       kA, kWait},
  });
}

TEST(EvictionPolicyTest, ANewcomerOfAnotherAddressMakesTheLongestTricklingGiveWay) {
  CheckAdmissions({
      {"five trickling of one address: the one trickling longest", FiveTrickling(kA), kB,
       Ask(1)},
      {"trickling longest counts from the first unanswered byte, not the last",
       {Trickling(kA, 95, 99.1), Trickling(kA, 90, 99.9)}, kB, Ask(1)},
      {"the address holding the most gives way, though another trickles longer",
       {Trickling(kC, 75, 99), Trickling(kA, 90, 99), Trickling(kC, 76, 99),
        Trickling(kA, 80, 99), Trickling(kA, 85, 99)},
       kB, Ask(3)},
      {"the hoarder's trickling stream, not a single-slot client's quiet one",
       {Answered(kC, 10), Trickling(kA, 90, 99), Trickling(kA, 80, 99), Trickling(kA, 85, 99),
        Trickling(kA, 95, 99)},
       kB, Ask(2)},
      {"the hoarder's quiet stream before its trickling ones",
       {Trickling(kA, 75, 99), Stream(kA, 98), Trickling(kA, 76, 99), Trickling(kA, 77, 99),
        Response(kC)},
       kB, Ask(1)},
      {"a stream the far end has answered is never chosen for trickling",
       {AnsweredTrickling(kA, 75, 99.9), AnsweredTrickling(kA, 76, 99.9),
        AnsweredTrickling(kA, 77, 99.9), AnsweredTrickling(kA, 78, 99.9),
        AnsweredTrickling(kA, 79, 99.9)},
       kB, kWait},
      {"a trickling stream moving bytes right now is left alone",
       {[] { Candidate c = Trickling(kA, 75, 99.9); c.idle.transfers = 1; return c; }(),
        Trickling(kA, 80, 99.9)},
       kB, Ask(1)},
      {"requests that came in one piece and await their answers are no trickle",
       {Awaiting(kA, 80), Awaiting(kA, 81), Awaiting(kA, 82), Awaiting(kA, 83), Awaiting(kA, 84)},
       kB, kWait},
      {"a request that came in two pieces is no trickle",
       {[] { Candidate c = Trickling(kA, 75, 99.9); c.idle.unansweredPieces = 2; return c; }(),
        Trickling(kA, 80, 99.9)},
       kB, Ask(1)},
      {"an upload in full flow is no trickle",
       {[] {
          Candidate c = Trickling(kA, 75, 99.9);
          c.idle.unansweredPieces = 5000;
          c.idle.unansweredBytes = 10'000'000;
          return c;
        }(),
        Trickling(kA, 80, 99.9)},
       kB, Ask(1)},
      {"a trickle younger than a second is left alone",
       {Trickling(kA, 99.5, 99.9), Trickling(kA, 99.2, 99.8)}, kB, kWait},
      {"single-slot clients' trickling streams are left alone",
       {Trickling(kA, 75, 99.9), Trickling(kC, 75, 99.9), Trickling("10.0.0.4", 75, 99.9),
        Trickling("10.0.0.5", 75, 99.9), Trickling("10.0.0.6", 75, 99.9)},
       kB, kWait},
      {"one already leaving: nobody else",
       {Record(kA, Activity::kIdle, 0, 0, true), Trickling(kA, 75, 99.9)}, kB, kWait},
  });
}

}  // namespace
}  // namespace qv
