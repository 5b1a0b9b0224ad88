// The mail thread of MailNotifier: queueing, order, retry classes and
// pauses, the settings-change wake-up and the stop, with a fake clock and a
// scripted SMTP session in place of SendMail.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/service_metrics.h"
#include "mail/mail_notifier.h"
#include "testing/mail_test_support.h"
#include "mail/smtp_result.h"
#include "testing/fake_clock.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_folder.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace mail_test;

// One call of the scripted session.
struct SentMail {
  // Taken from the settings passed with this call, so a test can tell which settings a delivery
  // used.
  std::string server;
  std::vector<std::string> recipients;  // those whose level matches
  MailMessage message;
};

// Stands in for SendMail: records each call and answers with the next
// scripted result (result code, reply code); kSmtpOk once the script is out.
// A result of kBlock waits until the session's cancel flag is set, then
// fails; kBlockThenDeliver does the same, then reports the message taken.
class ScriptedSender {
 public:
  // Codes for scripts alone: Send swaps them for a real result before it fills the outcome, so the
  // notifier does not see them.
  static constexpr int kBlock = 12345;
  static constexpr int kBlockThenDeliver = 12346;

  // Replaces whatever is left of an earlier script; results already handed out stay in the record.
  void Script(std::vector<std::pair<int, int>> results) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_script.assign(results.begin(), results.end());
  }
  // Runs on the mail thread while the test thread reads the record. The call is recorded first and
  // answered afterwards, so a recorded mail is one whose session has begun, not one that has
  // ended.
  int Send(const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
           const MailMessage& message, SmtpOutcome* outcome, const SmtpEnvironment& environment) {
    std::pair<int, int> result{kSmtpOk, 250};
    {
      // The lock ends with this block, before any blocking result is played. Held longer, it would
      // keep AwaitSent and Sent waiting for as long as the session blocks.
      std::lock_guard<std::mutex> hold(m_mutex);
      SentMail sent{settings.szSMTPServer, {}, message};
      for (const MailRecipient& recipient : recipients) {
        // Levels are bit masks: a recipient with 6 (4 and 2) matches an error mail (4) and a
        // warning mail (2), but not an information mail (1).
        if ((recipient.byLevel & message.levelBit) != 0) sent.recipients.push_back(recipient.szMailAddress);
      }
      m_sent.push_back(sent);
      if (!m_script.empty()) {
        result = m_script.front();
        m_script.pop_front();
      }
    }
    m_changed.notify_all();
    if (result.first == kBlock || result.first == kBlockThenDeliver) {
      // Polls in real time, since the fake clock does not move by itself. Without a cancel flag
      // this loop would not end, so a blocking script needs a notifier that passes one.
      while (environment.cancel == nullptr || !environment.cancel->load()) {
        std::this_thread::sleep_for(1ms);
      }
      // Blocked results become ordinary ones here: a cut session looks like a missing greeting
      // without a reply, a delivered one like a 250.
      result = result.first == kBlock ? std::pair{kSmtpNoGreeting, 0} : std::pair{kSmtpOk, 250};
    }
    char code[16];
    // The cast prints negative results as eight hex digits: the -1 of a failed connection shows as
    // 0xFFFFFFFF, which the log checks below rely on.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result.first));
    outcome->result = result.first;
    outcome->replyCode = result.second;
    outcome->summary = std::string("SMTP session with ") + settings.szSMTPServer + " ended with " +
                       code + "; last reply: " + std::to_string(result.second);
    // Set on failure alone; the alert texts and the queue status quote this cause.
    if (result.first != kSmtpOk) outcome->cause = "cause " + std::string(code);
    return result.first;
  }
  // Waits (real time, bounded) until `count` sessions have begun.
  bool AwaitSent(std::size_t count) {
    // The predicate is checked before waiting, so sessions begun earlier count too. After 10 s it
    // gives up and returns false, which turns a hang into a failed assertion.
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_changed.wait_for(hold, 10s, [&] { return m_sent.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can inspect it while the mail thread goes on
  // adding.
  std::vector<SentMail> Sent() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sent;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::pair<int, int>> m_script;
  std::vector<SentMail> m_sent;
};

// The level is a mask of 4 for errors, 2 for warnings and 1 for information, the same bits that
// Compose puts into a message.
MailRecipient Recipient(const char* address, uint8_t level) {
  MailRecipient recipient;
  std::strcpy(recipient.szMailAddress, address);
  std::strcpy(recipient.szName, "Ops");
  recipient.byLevel = level;
  return recipient;
}

// An empty name gives settings without a server, which the notifier treats as a reason to keep its
// mail.
SmtpSettings Server(const char* name) {
  SmtpSettings settings;
  std::strcpy(settings.szSMTPServer, name);
  settings.uPort = 25;
  std::strcpy(settings.szMailFrom, "raid@example.org");
  return settings;
}

// Holds what outlasts a single notifier: the folder with spool and settings, the clock, the sender
// and the log. A test can therefore destroy one notifier and let a second one continue from the
// same files. Notifiers are locals of the test body, so they end before the members they refer to.
class MailDispatchTest : public ::testing::Test {
 protected:
  // Returns a notifier that is not started, so a test can queue events before any delivery. The
  // adjust callback sees the finished defaults and can override single ones.
  std::unique_ptr<MailNotifier> MakeNotifier(
      const std::function<void(MailDispatchSeams&)>& adjust = {}) {
    MailDispatchSeams seams;
    seams.clock = &m_clock;
    // A constant wall time makes ages and due times exact: an age asked for at 1,800,000,100 is
    // 100 s. Pauses run on m_clock instead.
    seams.wallClock = [] { return int64_t{1'800'000'000}; };
    seams.send = [this](const SmtpSettings& s, const std::vector<MailRecipient>& r,
                        const MailMessage& m, SmtpOutcome* o, const SmtpEnvironment& e) {
      return m_sender.Send(s, r, m, o, e);
    };
    seams.hostAddress = [] { return std::optional<std::string>("192.0.2.7"); };
    // With these two values the doubling gives 30 s, 60 s and then 100 s, because 120 s would pass
    // the longest pause.
    seams.firstPause = 30s;
    seams.longestPause = 100s;
    // Locked because alerts can come from the mail thread while the test reads them. The level
    // letter is put in front so that one string comparison covers level and text.
    seams.alert = [this](int level, const std::string& text) {
      std::lock_guard<std::mutex> hold(m_alertMutex);
      m_alerts.push_back(std::string(1, static_cast<char>(level)) + " " + text);
    };
    if (adjust) adjust(seams);
    auto notifier = std::make_unique<MailNotifier>(m_files, m_folder.Folder(), m_log,
                                                   std::move(seams));
    // The settings file lies in the same folder as the spool, so Spooled has to pick out the spool
    // files by their prefix.
    notifier->SetFilePath(m_folder.PathOf("qvrlbnemail.conf"));
    return notifier;
  }
  // Gives two takers for errors (masks 4 and 6), one for warnings (6) and one for information (1).
  // A failed assertion in here leaves just this function, not the calling test.
  void Configure(MailNotifier& notifier) {
    ASSERT_TRUE(notifier.SaveSmtpSettings(Server("mx.example.org")));
    ASSERT_TRUE(notifier.AddRecipient(Recipient("errors@example.org", 4)));
    ASSERT_TRUE(notifier.AddRecipient(Recipient("warnings@example.org", 6)));
    ASSERT_TRUE(notifier.AddRecipient(Recipient("info@example.org", 1)));
  }
  std::vector<std::string> Spooled() {
    std::vector<std::string> names;
    for (const std::string& name : m_folder.Names()) {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test.
      if (name.rfind(MailSpool::kPrefix, 0) == 0) names.push_back(name);
    }
    return names;
  }
  // Waits (real time, bounded) until the spool is empty.
  bool AwaitEmptySpool() {
    // At most 2000 looks 5 ms apart, about 10 s. The file of a mail can be gone before its log
    // line is written, so tests stop the notifier before they read m_log.
    for (int i = 0; i < 2000 && !Spooled().empty(); ++i) std::this_thread::sleep_for(5ms);
    return Spooled().empty();
  }

  std::vector<std::string> Alerts() {
    std::lock_guard<std::mutex> hold(m_alertMutex);
    return m_alerts;
  }

  TempFolder m_folder;
  // Passes calls on to the real file system until a test makes an operation fail, and again after
  // Heal.
  FaultyFileSystem m_files{DefaultFileSystem()};
  FakeClock m_clock;
  ScriptedSender m_sender;
  std::mutex m_alertMutex;
  std::vector<std::string> m_alerts;  // "<level letter> <text>"
  std::ostringstream m_log;  // read only after the mail thread has ended
};

// Just the capitals E and W have levels of their own; any other value tried, lower-case e and 0
// included, counts as information. Without a host address the subject keeps its brackets and loses
// the address with its blank.
TEST(MailComposeTest, TheSubjectNamesTheHostAndTheLetterGivesTheLevel) {
  const struct {
    int level;
    uint8_t bit;
  } cases[] = {{'E', 4}, {'W', 2}, {'I', 1}, {'X', 1}, {0, 1}, {'e', 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    MailMessage message = MailNotifier::Compose(c.level, "event text", std::string("192.0.2.7"));
    EXPECT_EQ(message.levelBit, c.bit);
    EXPECT_EQ(message.body, "event text");
    EXPECT_EQ(message.subject, "corvane tech raid system information (from inbound 192.0.2.7)");
  }
  EXPECT_EQ(MailNotifier::Compose('E', "t", std::nullopt).subject,
            "corvane tech raid system information (from inbound)");
}

// Queues all three events before the thread starts, so the delivery order can come from the spool
// alone.
TEST_F(MailDispatchTest, EventsAreDeliveredInOrderToTheMatchingRecipientsOnly) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  notifier->NotifyEvent('W', "warning event");
  notifier->NotifyEvent('E', "error event");
  // Q is no known level letter, so this mail carries the information bit and goes to the recipient
  // with mask 1.
  notifier->NotifyEvent('Q', "other event");
  EXPECT_EQ(Spooled().size(), 3u) << "queued before the mail thread runs";
  notifier->Start();
  ASSERT_TRUE(m_sender.AwaitSent(3));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  std::vector<SentMail> sent = m_sender.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].message.body, "warning event");
  EXPECT_EQ(sent[0].recipients, std::vector<std::string>{"warnings@example.org"});
  EXPECT_EQ(sent[1].message.body, "error event");
  EXPECT_EQ(sent[1].recipients,
            (std::vector<std::string>{"errors@example.org", "warnings@example.org"}));
  EXPECT_EQ(sent[2].message.body, "other event");
  EXPECT_EQ(sent[2].recipients, std::vector<std::string>{"info@example.org"});
  EXPECT_EQ(sent[0].message.subject,
            "corvane tech raid system information (from inbound 192.0.2.7)");
  // Read after Stop, when the mail thread no longer writes. The file numbers are filled with zeros
  // to 20 digits, so sorting by name is also sorting by number.
  EXPECT_EQ(m_log.str(),
            "E-mail: SMTP session with mx.example.org ended with 0x00000000; last reply: 250; "
            "queued mail qvrlbnemail.spool.00000000000000000001 delivered\n"
            "E-mail: SMTP session with mx.example.org ended with 0x00000000; last reply: 250; "
            "queued mail qvrlbnemail.spool.00000000000000000002 delivered\n"
            "E-mail: SMTP session with mx.example.org ended with 0x00000000; last reply: 250; "
            "queued mail qvrlbnemail.spool.00000000000000000003 delivered\n");
  EXPECT_EQ(m_log.str().find("secret"), std::string::npos);
}

// The mail is queued under the old server and recipients, and both change before the thread
// starts. The remaining recipient with mask 6 still takes errors, so one address is left.
TEST_F(MailDispatchTest, SettingsAreReadAtDeliveryNotWhenTheEventCame) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  notifier->NotifyEvent('E', "event");
  ASSERT_TRUE(notifier->SaveSmtpSettings(Server("new.example.org")));
  ASSERT_TRUE(notifier->DeleteRecipient("errors@example.org"));
  notifier->Start();
  ASSERT_TRUE(m_sender.AwaitSent(1));
  notifier->Stop();
  EXPECT_EQ(m_sender.Sent()[0].server, "new.example.org");
  EXPECT_EQ(m_sender.Sent()[0].recipients, std::vector<std::string>{"warnings@example.org"});
}

TEST_F(MailDispatchTest, TemporaryFailuresAreRetriedAfterDoublingPausesUpToTheLongest) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  // The reply code takes part in the decision: a refused sender with 451 and a refused message
  // without a reply (0) are tried again here, while the same results with 550 and 552 drop the
  // mail in a later test.
  m_sender.Script({{kSmtpNoConnection, 0}, {kSmtpNoGreeting, 421}, {kSmtpSenderRefused, 451},
                   {kSmtpMessageRefused, 0}});
  notifier->NotifyEvent('E', "event");
  notifier->Start();
  // Pauses: 30 s, 60 s, then the longest (100 s) twice.
  const std::chrono::seconds pauses[] = {30s, 60s, 100s, 100s};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(m_sender.AwaitSent(i + 1));
    // The pause must have begun before the clock moves. Otherwise it would be counted from the
    // later time, and the advance below would not end it.
    ASSERT_TRUE(m_clock.AwaitWaitsBegun(i + 1));
    // Stops one second short of the due time to show that the pause is not cut short; the second
    // advance then completes it.
    m_clock.Advance(pauses[i] - 1s);
    EXPECT_EQ(m_sender.Sent().size(), i + 1) << "tried again before its pause ended";
    m_clock.Advance(1s);
  }
  ASSERT_TRUE(m_sender.AwaitSent(5));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  EXPECT_NE(m_log.str().find("ended with 0xFFFFFFFF; last reply: 0; queued mail "
                             "qvrlbnemail.spool.00000000000000000001 retried in 30 s\n"),
            std::string::npos);
  EXPECT_NE(m_log.str().find("retried in 60 s\n"), std::string::npos);
  EXPECT_NE(m_log.str().find("retried in 100 s\n"), std::string::npos);
}

// Failed authentication and missing TLS are not retried on the doubling pauses. The mail waits for
// changed settings, with the longest pause as an upper limit, and holds back the mails behind it.
TEST_F(MailDispatchTest, AMailTheSettingsFailIsKeptUntilTheyChange) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  m_sender.Script({{kSmtpAuthFailed, 535}, {kSmtpTlsUnavailable, 250}});
  notifier->NotifyEvent('E', "event");
  notifier->Start();
  ASSERT_TRUE(m_sender.AwaitSent(1));
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  // One second less than the 100 s limit, so just a settings change can bring the next try from
  // here.
  m_clock.Advance(99s);
  EXPECT_EQ(m_sender.Sent().size(), 1u);
  // A new event waits behind it; only a settings change wakes the thread.
  notifier->NotifyEvent('E', "second");
  // A short real wait gives the thread time to wake wrongly; the fake clock stands still
  // meanwhile.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m_sender.Sent().size(), 1u);
  // Adding a recipient counts as a settings change, and the second session follows without the
  // clock moving.
  ASSERT_TRUE(notifier->AddRecipient(Recipient("new@example.org", 4)));
  ASSERT_TRUE(m_sender.AwaitSent(2));
  // Failing again: the longest pause brings the next try without a change.
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(2));
  m_clock.Advance(100s);
  // The script is used up after two failures, so the third session delivers "event" and the fourth
  // sends "second" right after it.
  ASSERT_TRUE(m_sender.AwaitSent(4));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  std::vector<SentMail> sent = m_sender.Sent();
  EXPECT_EQ(sent[2].message.body, "event");
  EXPECT_EQ(sent[3].message.body, "second");
  EXPECT_NE(m_log.str().find("0xC000001B; last reply: 535; queued mail "
                             "qvrlbnemail.spool.00000000000000000001 kept until the e-mail "
                             "settings change (or 100 s)\n"),
            std::string::npos);
}

TEST_F(MailDispatchTest, WithoutAServerTheMailWaitsForOne) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  // Overwrites the server that Configure saved, but keeps the recipients, so the missing server is
  // the single reason to wait.
  ASSERT_TRUE(notifier->SaveSmtpSettings(Server("")));
  notifier->NotifyEvent('E', "event");
  notifier->Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  EXPECT_EQ(m_sender.Sent().size(), 0u);
  // Saving a server wakes the thread; the clock is not advanced in this test.
  ASSERT_TRUE(notifier->SaveSmtpSettings(Server("mx.example.org")));
  ASSERT_TRUE(m_sender.AwaitSent(1));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  // Compares the first log line alone, because the later delivery adds one of its own.
  EXPECT_EQ(m_log.str().substr(0, m_log.str().find('\n') + 1),
            "E-mail: no SMTP server is set; queued mail qvrlbnemail.spool.00000000000000000001 "
            "kept until the e-mail settings change (or 100 s)\n");
}

// Four kinds of refusal with a 5xx reply each remove their mail at once. The fifth mail finds the
// script empty and is accepted, which shows that a refusal does not hold up the queue.
TEST_F(MailDispatchTest, AMessageTheServerRefusesIsDroppedAndTheNextOneGoes) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  m_sender.Script({{kSmtpSenderRefused, 550}, {kSmtpNoRecipientAccepted, 550},
                   {kSmtpDataRefused, 554}, {kSmtpMessageRefused, 552}});
  for (const char* text : {"a", "b", "c", "d", "e"}) notifier->NotifyEvent('E', text);
  notifier->Start();
  ASSERT_TRUE(m_sender.AwaitSent(5));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  EXPECT_EQ(m_clock.WaitsBegun(), 0u) << "a refused message is never waited for";
  EXPECT_NE(m_log.str().find("0xC0000015; last reply: 550; queued mail "
                             "qvrlbnemail.spool.00000000000000000001 refused by the server, "
                             "dropped\n"),
            std::string::npos);
}

// The queue's size and age as the mail thread sees them, and each session's
// outcome by class; a mail without a wanted recipient is no session.
TEST_F(MailDispatchTest, TheQueueAndEachSessionsOutcomeAreCounted) {
  // Declared before the notifier, which gets its address, so it is destroyed after it.
  ServiceMetrics metrics(0);
  auto notifier = MakeNotifier();
  notifier->SetMetrics(&metrics);
  Configure(*notifier);
  // Leaves the information event below without a taker; it must leave the queue without a session
  // and without counting as a failure.
  ASSERT_TRUE(notifier->DeleteRecipient("info@example.org"));
  m_sender.Script({{kSmtpNoConnection, 0}, {kSmtpAuthFailed, 535}, {kSmtpOk, 250},
                   {kSmtpSenderRefused, 550}});
  notifier->NotifyEvent('E', "first");
  notifier->NotifyEvent('E', "second");
  notifier->NotifyEvent('I', "nobody wants it");
  EXPECT_EQ(metrics.MailQueueCount(), 3u);
  // The mails were queued at wall time 1,800,000,000, so the oldest is 100 s old at the time asked
  // for.
  EXPECT_EQ(metrics.MailOldestAge(1'800'000'100), 100);
  notifier->Start();
  ASSERT_TRUE(m_sender.AwaitSent(1));
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  EXPECT_EQ(metrics.MailFailures(MailFailure::kTemporary), 1u);
  // A temporary failure takes nothing out of the queue: the failed mail stays in front of the
  // other two.
  EXPECT_EQ(metrics.MailQueueCount(), 3u);
  m_clock.Advance(30s);
  ASSERT_TRUE(m_sender.AwaitSent(2));
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(2));
  EXPECT_EQ(metrics.MailFailures(MailFailure::kSettings), 1u);
  // Ends the wait for settings. The third session then delivers "first" and the fourth has
  // "second" refused, so four sessions give one delivery and one failure of each class.
  ASSERT_TRUE(notifier->AddRecipient(Recipient("new@example.org", 4)));
  ASSERT_TRUE(m_sender.AwaitSent(4));
  ASSERT_TRUE(AwaitEmptySpool());
  // The spool can be empty on disk before the count is updated, so this waits for the count
  // itself, again for about 10 s at most.
  for (int i = 0; i < 2000 && metrics.MailQueueCount() != 0; ++i) std::this_thread::sleep_for(5ms);
  notifier->Stop();
  EXPECT_EQ(m_sender.Sent().size(), 4u);
  EXPECT_EQ(metrics.MailsDelivered(), 1u);
  EXPECT_EQ(metrics.MailFailures(MailFailure::kTemporary), 1u);
  EXPECT_EQ(metrics.MailFailures(MailFailure::kSettings), 1u);
  EXPECT_EQ(metrics.MailFailures(MailFailure::kPermanent), 1u);
  EXPECT_EQ(metrics.MailQueueCount(), 0u);
  EXPECT_EQ(metrics.MailOldestAge(1'800'000'100), 0);
}

// In these three states the mail leaves the spool without a session and without a log line. An
// empty server name is different: there the mail is kept.
TEST_F(MailDispatchTest, NothingIsSentWhenTheSettingsSayNot) {
  const struct {
    const char* name;
    std::function<void(MailNotifier&)> setUp;
  } cases[] = {
      {"no settings file", [](MailNotifier&) {}},
      {"notification off",
       [this](MailNotifier& n) {
         Configure(n);
         SmtpSettings off = Server("mx.example.org");
         off.byAuth = kSmtpNotificationOff;
         ASSERT_TRUE(n.SaveSmtpSettings(off));
       }},
      {"no recipient for the level",
       [this](MailNotifier& n) {
         Configure(n);
         ASSERT_TRUE(n.DeleteRecipient("errors@example.org"));
         ASSERT_TRUE(n.DeleteRecipient("warnings@example.org"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the settings file that the previous one saved; the folder is shared
    // by the whole test.
    std::filesystem::remove(m_folder.PathOf("qvrlbnemail.conf"));
    auto notifier = MakeNotifier();
    c.setUp(*notifier);
    notifier->NotifyEvent('E', "event");
    notifier->Start();
    EXPECT_TRUE(AwaitEmptySpool());
    notifier->Stop();
    EXPECT_EQ(m_sender.Sent().size(), 0u);
  }
  // Checked once after the loop, as the log gathers the output of every case.
  EXPECT_EQ(m_log.str(), "");
}

TEST_F(MailDispatchTest, StopCutsASessionAndTheMailWaitsForTheNextStart) {
  {
    auto notifier = MakeNotifier();
    Configure(*notifier);
    // Holds the first session open until Stop sets the cancel flag, so the next events arrive
    // during a session.
    m_sender.Script({{ScriptedSender::kBlock, 0}});
    notifier->Start();
    notifier->NotifyEvent('E', "first");
    notifier->NotifyEvent('E', "second");
    ASSERT_TRUE(m_sender.AwaitSent(1));
    // NotifyEvent does not wait for the session under way.
    notifier->NotifyEvent('E', "third");
    notifier->Stop();
    // The cut mail still counts, because a session ended by the stop does not remove its file.
    EXPECT_EQ(Spooled().size(), 3u);
    // Queued while stopped: kept for the next start.
    notifier->NotifyEvent('E', "fourth");
  }
  // The new notifier finds settings and spool on disk, so Configure is not called again. The old
  // one is already destroyed, and just one works on the spool.
  auto next = MakeNotifier();
  next->Start();
  // One cut session and four deliveries: "first" is sent twice, as entries 0 and 1, and the others
  // once each.
  ASSERT_TRUE(m_sender.AwaitSent(5));
  ASSERT_TRUE(AwaitEmptySpool());
  next->Stop();
  std::vector<SentMail> sent = m_sender.Sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1].message.body, "first");
  EXPECT_EQ(sent[2].message.body, "second");
  EXPECT_EQ(sent[3].message.body, "third");
  EXPECT_EQ(sent[4].message.body, "fourth");
  EXPECT_NE(m_log.str().find("queued mail qvrlbnemail.spool.00000000000000000001; cut by the "
                             "stop, kept in the spool\n"),
            std::string::npos);
}

// The session reports success although the cancel flag is set. The result counts, not the flag: if
// the file stayed, the next start would send the mail a second time.
TEST_F(MailDispatchTest, AMailTakenByTheServerAsTheStopCameIsNotSentAgain) {
  {
    auto notifier = MakeNotifier();
    Configure(*notifier);
    m_sender.Script({{ScriptedSender::kBlockThenDeliver, 0}});
    notifier->NotifyEvent('E', "event");
    notifier->Start();
    ASSERT_TRUE(m_sender.AwaitSent(1));
    notifier->Stop();
  }
  EXPECT_EQ(Spooled(), std::vector<std::string>{});
}

TEST_F(MailDispatchTest, StopEndsEveryKindOfWaitAndStartAgainResumes) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  notifier->Start();
  notifier->Stop();  // idle
  m_sender.Script({{kSmtpNoConnection, 0}});
  notifier->NotifyEvent('E', "event");
  notifier->Start();
  // Makes sure that the stop meets the thread inside its retry pause and not before the session.
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  notifier->Stop();  // in a retry pause
  EXPECT_EQ(Spooled().size(), 1u);
  notifier->Start();
  // The new start tries at once and does not sit out the rest of the old pause; the clock has not
  // moved.
  ASSERT_TRUE(m_sender.AwaitSent(2));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  // A second stop in a row must be harmless and return.
  notifier->Stop();
}


// The back-off belongs to one mail: after a long failure of one that the
// server then refuses, the next mail starts again at the first pause.
TEST_F(MailDispatchTest, TheBackOffStartsAgainForTheNextMailAndAtTryNow) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  // Three failures and a refusal use up "first"; the last two failures belong to "second", whose
  // third try, the seventh session, is accepted.
  m_sender.Script({{kSmtpNoGreeting, 421}, {kSmtpNoGreeting, 421}, {kSmtpNoGreeting, 421},
                   {kSmtpMessageRefused, 554}, {kSmtpNoGreeting, 421}, {kSmtpNoGreeting, 421}});
  notifier->NotifyEvent('E', "first");
  notifier->NotifyEvent('E', "second");
  notifier->Start();
  const std::chrono::seconds pauses[] = {30s, 60s, 100s};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(m_sender.AwaitSent(i + 1));
    ASSERT_TRUE(m_clock.AwaitWaitsBegun(i + 1));
    m_clock.Advance(pauses[i]);
  }
  // The fourth try refuses "first"; "second" fails and waits 30 s, not 100.
  ASSERT_TRUE(m_sender.AwaitSent(5));
  // The refusal begins no pause, so the fourth wait is already the one after the first failure of
  // "second".
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(4));
  EXPECT_EQ(m_sender.Sent()[4].message.body, "second");
  m_clock.Advance(29s);
  EXPECT_EQ(m_sender.Sent().size(), 5u);
  m_clock.Advance(1s);
  ASSERT_TRUE(m_sender.AwaitSent(6));
  // Failed again (60 s now); "try now" sends at once and starts again at 30 s.
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(5));
  // The clock stays where it is, so the seventh session can come from this call alone and not from
  // the end of the 60 s pause.
  notifier->TryNow();
  ASSERT_TRUE(m_sender.AwaitSent(7));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  const std::string log = m_log.str();
  EXPECT_NE(log.find("qvrlbnemail.spool.00000000000000000002 retried in 30 s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("qvrlbnemail.spool.00000000000000000002 retried in 60 s\n"), std::string::npos)
      << log;
  EXPECT_EQ(notifier->QueueStatus().waiting, 0u);
  EXPECT_FALSE(notifier->QueueStatus().lastFailed);
}

// No descriptors for the listing, then the server back: the queued mails go
// at the next due try, without a new event.
TEST_F(MailDispatchTest, AFailedListingIsRetriedOnTheBackOffWithoutANewEvent) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  notifier->NotifyEvent('E', "one");
  notifier->NotifyEvent('E', "two");
  // Listing fails until Heal. The thread cannot see the two queued files, yet it must not take
  // this for an empty queue and sleep until the next event.
  m_files.FailAll(FileOperation::kList, "", EMFILE);
  notifier->Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  EXPECT_EQ(m_sender.Sent().size(), 0u);
  MailQueueStatus status = notifier->QueueStatus();
  EXPECT_TRUE(status.lastFailed);
  EXPECT_NE(status.lastCause.find("the spool cannot be listed: "), std::string::npos);
  // The fixed wall time plus the first pause of 30 s.
  EXPECT_EQ(status.nextAttemptAt, 1'800'000'030);
  m_files.Heal();
  m_clock.Advance(30s);
  // One pause is enough for both mails, as the repeated listing finds them together.
  ASSERT_TRUE(m_sender.AwaitSent(2));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  EXPECT_NE(m_log.str().find("E-mail spool: the spool cannot be listed: "), std::string::npos);
  EXPECT_NE(m_log.str().find("Too many open files; tried again in 30 s\n"), std::string::npos)
      << m_log.str();
}

// A full disk: the event's mail waits in memory and is delivered once space
// is back, without another event.
TEST_F(MailDispatchTest, AMailThatCouldNotBeWrittenIsDeliveredOnceTheDiskHasRoom) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  notifier->Start();
  // Set after the start, so the failed write meets a running thread, which must begin a retry
  // pause of its own accord.
  m_files.FailAll(FileOperation::kWrite, "", ENOSPC);
  notifier->NotifyEvent('E', "while full");
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  // The mail counts as waiting although it could not be written to the spool.
  EXPECT_EQ(notifier->QueueStatus().waiting, 1u);
  m_files.Heal();
  m_clock.Advance(30s);
  ASSERT_TRUE(m_sender.AwaitSent(1));
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  EXPECT_EQ(m_sender.Sent()[0].message.body, "while full");
}

// Ten minutes of failures: one warning alert, whatever the kind of wait; the
// next delivery: one information alert.
TEST_F(MailDispatchTest, MailsFailingForTenMinutesGiveOneWarningAndTheirReturnOneNews) {
  auto notifier = MakeNotifier();
  Configure(*notifier);
  // Eight failures: seven to reach the 600 s mark and one more to show that the warning is not
  // repeated. The ninth session is accepted.
  m_sender.Script({{kSmtpAuthFailed, 535}, {kSmtpAuthFailed, 535}, {kSmtpAuthFailed, 535},
                   {kSmtpAuthFailed, 535}, {kSmtpAuthFailed, 535}, {kSmtpAuthFailed, 535},
                   {kSmtpAuthFailed, 535}, {kSmtpAuthFailed, 535}});
  notifier->NotifyEvent('E', "event");
  notifier->Start();
  // Kept until the settings change, tried again every 100 s.
  for (std::size_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(m_sender.AwaitSent(i));
    ASSERT_TRUE(m_clock.AwaitWaitsBegun(i));
    // On try i, (i - 1) * 100 s have passed since the first failure, so the sixth try is at 500 s,
    // still before the warning.
    EXPECT_EQ(Alerts().size(), 0u) << i;
    m_clock.Advance(100s);
  }
  // 600 s since the first failure: the warning, once.
  ASSERT_TRUE(m_sender.AwaitSent(7));
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(7));
  m_clock.Advance(100s);
  ASSERT_TRUE(m_sender.AwaitSent(8));
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(8));
  EXPECT_EQ(Alerts(), std::vector<std::string>{
                          "W E-mail alerts to mx.example.org:25 are failing: cause 0xC000001B"});
  // Brings the ninth session, whose success gives the information alert.
  m_clock.Advance(100s);
  ASSERT_TRUE(AwaitEmptySpool());
  notifier->Stop();
  EXPECT_EQ(Alerts(), (std::vector<std::string>{
                          "W E-mail alerts to mx.example.org:25 are failing: cause 0xC000001B",
                          "I E-mail alerts to mx.example.org:25 are delivered again"}));
}

// The warning falls due in the middle of a pause: it goes out then, before
// the next try.
TEST_F(MailDispatchTest, TheWarningGoesOutInTheMiddleOfAPause) {
  // 150 s lies between the ends of the first two waits of 100 s each, so the warning falls due
  // halfway through the second.
  auto notifier = MakeNotifier([](MailDispatchSeams& seams) { seams.warnAfter = 150s; });
  Configure(*notifier);
  ASSERT_TRUE(notifier->SaveSmtpSettings(Server("")));
  notifier->NotifyEvent('E', "event");
  notifier->Start();
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(1));
  m_clock.Advance(100s);  // the wait for a settings change lasts 100 s
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(2));
  EXPECT_EQ(Alerts().size(), 0u);
  // Reaches 150 s in all. The thread wakes for the warning and then waits again, which is the
  // third wait; the next try is not due before 200 s.
  m_clock.Advance(50s);
  ASSERT_TRUE(m_clock.AwaitWaitsBegun(3));
  // Without a configured server there is no host and port to name, so the text speaks of the SMTP
  // server in general.
  EXPECT_EQ(Alerts(), std::vector<std::string>{
                          "W E-mail alerts to the SMTP server are failing: no SMTP server is set"});
  MailQueueStatus status = notifier->QueueStatus();
  EXPECT_EQ(status.waiting, 1u);
  EXPECT_TRUE(status.waitsForSettings);
  EXPECT_EQ(status.lastCause, "no SMTP server is set");
  notifier->Stop();
  EXPECT_EQ(m_sender.Sent().size(), 0u);
}

}  // namespace
}  // namespace qv
