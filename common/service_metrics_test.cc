/*
 * Drives a new ServiceMetrics in each test through its writers and checks the outcome through its
 * getters. Times are plain numbers passed in, so no result depends on the clock. The cases cover
 * sorting by key, dropped keys, the difference between totals and overwritten gauges, the life of
 * the oldest mail time, and updates from several threads at once.
 */
#include "common/service_metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(ServiceMetricsTest, EventsAreCountedByControllerAndLevelLetter) {
  ServiceMetrics metrics(0);
  for (int letter : {'I', 'W', 'W', 'E', 'E', 'E', 'e', 'X'}) metrics.CountEvent(1, letter);
  EXPECT_EQ(metrics.Events(1, EventLevel::kInformation), 1u);
  EXPECT_EQ(metrics.Events(1, EventLevel::kWarning), 2u);
  EXPECT_EQ(metrics.Events(1, EventLevel::kError), 3u);
  // Lower case is another letter, as for the trap notifier.
  EXPECT_EQ(metrics.Events(1, EventLevel::kOther), 2u);
  // A neighbouring controller stays at zero, which shows that the index selects the row.
  EXPECT_EQ(metrics.Events(0, EventLevel::kError), 0u);
}

// Figures of a controller, destination or status outside the range are
// dropped rather than written past the tables.
TEST(ServiceMetricsTest, OutOfRangeFiguresAreDropped) {
  ServiceMetrics metrics(0);
  // 4 is the first index past the four controllers, so it catches a check that is off by one.
  metrics.CountEvent(4, 'E');
  metrics.CountPoll(4, true, 9);
  metrics.TunnelOpened(7);
  metrics.CountTunnelBytes(4, TunnelDirection::kToController, 10);
  // 0 and 4 lie just outside 1 to 3 on either side.
  for (int destination : {0, 4, -1}) {
    metrics.CountTrap(destination, true);
    metrics.SetInformsPending(destination, 5);
    metrics.CountInformUnacknowledged(destination);
    EXPECT_EQ(metrics.InformsPending(destination) + metrics.InformsUnacknowledged(destination),
              0u);
  }
  // 99 and 600 are the nearest codes outside the accepted range.
  for (int code : {0, 99, 600, -200}) metrics.CountConsoleResponse(code);
  EXPECT_EQ(metrics.Events(4, EventLevel::kError), 0u);
  EXPECT_EQ(metrics.LastPollSuccess(4), 0);
  EXPECT_EQ(metrics.TunnelConnections(7), 0);
  EXPECT_EQ(metrics.TrapsSent(0), 0u);
  EXPECT_EQ(metrics.TrapsSent(4), 0u);
  // Sweeps the whole table, since a code that should be dropped could have landed in another
  // code's slot. ASSERT ends the test at the first bad one.
  for (int code = 100; code <= 599; ++code) ASSERT_EQ(metrics.ConsoleResponses(code), 0u) << code;
}

TEST(ServiceMetricsTest, APollFailureKeepsTheLastSuccessTime) {
  ServiceMetrics metrics(0);
  EXPECT_EQ(metrics.LastPollSuccess(0), 0);
  metrics.CountPoll(0, true, 1000);
  // The later time, 1010, must not replace 1000, though the poll still counts in the total.
  metrics.CountPoll(0, false, 1010);
  EXPECT_EQ(metrics.Polls(0), 2u);
  EXPECT_EQ(metrics.PollFailures(0), 1u);
  EXPECT_EQ(metrics.LastPollSuccess(0), 1000);
}

TEST(ServiceMetricsTest, TrapsAreCountedByDestination) {
  ServiceMetrics metrics(0);
  metrics.CountTrap(1, true);
  metrics.CountTrap(3, false);
  metrics.CountTrap(3, true);
  EXPECT_EQ(metrics.TrapsSent(1), 1u);
  EXPECT_EQ(metrics.TrapFailures(1), 0u);
  EXPECT_EQ(metrics.TrapsSent(3), 1u);
  EXPECT_EQ(metrics.TrapFailures(3), 1u);
  metrics.SetInformsPending(2, 7);
  // The second call replaces the 7: the result is 6, not 13.
  metrics.SetInformsPending(2, 6);
  metrics.CountInformUnacknowledged(2);
  EXPECT_EQ(metrics.InformsPending(2), 6u);
  EXPECT_EQ(metrics.InformsUnacknowledged(2), 1u);
  EXPECT_EQ(metrics.InformsPending(1) + metrics.InformsUnacknowledged(3), 0u);
}

// The oldest mail's age: set by the first mail queued into an empty queue,
// kept while more join, replaced by what the mail thread finds at the head.
TEST(ServiceMetricsTest, TheOldestQueuedMailIsTheFirstIntoAnEmptyQueue) {
  ServiceMetrics metrics(0);
  EXPECT_EQ(metrics.MailOldestAge(500), 0);
  metrics.MailQueued(1, 100);
  // The queue already has an oldest time, so 160 is not taken and the age at 500 is 500 - 100 =
  // 400.
  metrics.MailQueued(2, 160);
  EXPECT_EQ(metrics.MailQueueCount(), 2u);
  EXPECT_EQ(metrics.MailOldestAge(500), 400);
  // The first mail has left and the head is now the one from 160, giving 500 - 160 = 340.
  metrics.SetMailQueue(1, 160);
  EXPECT_EQ(metrics.MailOldestAge(500), 340);
  // A clock that went back shows no negative age.
  EXPECT_EQ(metrics.MailOldestAge(150), 0);
  // Mails waiting without a readable head keep the oldest known.
  metrics.SetMailQueue(2, std::nullopt);
  EXPECT_EQ(metrics.MailQueueCount(), 2u);
  EXPECT_EQ(metrics.MailOldestAge(500), 340);
  metrics.SetMailQueue(0, std::nullopt);
  EXPECT_EQ(metrics.MailQueueCount(), 0u);
  EXPECT_EQ(metrics.MailOldestAge(500), 0);
  // Emptying the queue cleared the old time, so this mail becomes the oldest: 500 - 450 = 50.
  metrics.MailQueued(1, 450);
  EXPECT_EQ(metrics.MailOldestAge(500), 50);
}

TEST(ServiceMetricsTest, MailOutcomesAreCountedByClass) {
  ServiceMetrics metrics(0);
  metrics.CountMailDelivered();
  metrics.CountMailFailure(MailFailure::kTemporary);
  metrics.CountMailFailure(MailFailure::kTemporary);
  metrics.CountMailFailure(MailFailure::kPermanent);
  EXPECT_EQ(metrics.MailsDelivered(), 1u);
  EXPECT_EQ(metrics.MailFailures(MailFailure::kTemporary), 2u);
  // The kind between the two counted ones stays at zero, so no count slipped into a neighbouring
  // slot.
  EXPECT_EQ(metrics.MailFailures(MailFailure::kSettings), 0u);
  EXPECT_EQ(metrics.MailFailures(MailFailure::kPermanent), 1u);
}

// Many threads keep figures at once; none is lost.
TEST(ServiceMetricsTest, FiguresKeptFromManyThreadsAddUp) {
  ServiceMetrics metrics(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads hold a reference to metrics, so they have to be joined before it goes out of
    // scope.
    threads.emplace_back([&metrics] {
      for (int i = 0; i < kRounds; ++i) {
        metrics.TunnelOpened(2);
        metrics.CountTunnelBytes(2, TunnelDirection::kFromController, 3);
        metrics.CountConsoleResponse(404);
        // Each round closes what it opened, so the gauge must end at 0 while the total keeps all 4
        // * 10000 = 40000 openings.
        metrics.TunnelClosed(2);
      }
    });
  }
  // Joining also makes the relaxed updates of every thread visible to the checks below.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(metrics.TunnelConnections(2), 0);
  EXPECT_EQ(metrics.TunnelConnectionsTotal(2), uint64_t{kThreads * kRounds});
  EXPECT_EQ(metrics.TunnelBytes(2, TunnelDirection::kFromController),
            uint64_t{3 * kThreads * kRounds});
  EXPECT_EQ(metrics.TunnelBytes(2, TunnelDirection::kToController), 0u);
  EXPECT_EQ(metrics.ConsoleResponses(404), uint64_t{kThreads * kRounds});
}

}  // namespace
}  // namespace qv
