#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mail/delivery_class.h"
#include "mail/event_mailer.h"
#include "mail/mail_settings_file.h"
#include "mail/mail_spool.h"
#include "mail/send_mail.h"
#include "mail/smtp_settings.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace qv {

class ServiceMetrics;

// What the notifier takes from the machine, so that tests can put fakes in
// its place: the clock of the retry pauses, the wall clock of the spool's
// age bound, the SMTP session itself, the host's address for the subject.
// Threading: handed over at construction; `send` runs on the mail thread,
// `hostAddress` on the caller of NotifyEvent, `wallClock` on both.
struct MailDispatchSeams {
  using Sender = std::function<int(const SmtpSettings&, const std::vector<MailRecipient>&,
                                   const MailMessage&, SmtpOutcome*, const SmtpEnvironment&)>;

  Clock* clock = nullptr;                                  // null: Clock::Real()
  MailSpool::WallClock wallClock;                          // empty: the system's
  Sender send;                                             // empty: SendMail
  std::function<std::optional<std::string>()> hostAddress;  // empty: the host's first IPv4
  std::optional<SmtpEnvironment> environment;              // empty: SmtpEnvironment::System()
  MailSpool::Limits limits;
  std::chrono::milliseconds firstPause = std::chrono::seconds(30);
  std::chrono::milliseconds longestPause = std::chrono::minutes(30);
  // How long mails may fail before the warning alert goes out.
  std::chrono::milliseconds warnAfter = std::chrono::minutes(10);
  // Where the warning that mails fail and the news that they go again are
  // sent (level letter 'W' or 'I', text); runs on the mail thread. Empty:
  // nowhere.
  std::function<void(int level, const std::string& text)> alert;
};

// What the e-mail page shows of the queue. Times are seconds since 1970
// (UTC), 0 when there is none.
// Threading: a plain value.
struct MailQueueStatus {
  std::size_t waiting = 0;      // mails queued, on disk and held in memory
  int64_t lastAttemptAt = 0;    // the last session (or spool failure) of this run
  bool lastFailed = false;
  std::string lastCause;        // in words, when the last attempt failed
  int64_t nextAttemptAt = 0;    // the next try of the queue's head
  bool waitsForSettings = false;  // the next try comes sooner at a settings change
};

// The e-mail notifier: the one owner of the e-mail settings file, whose
// operations the e-mail page calls, and of the event mails' delivery.
//
// NotifyEvent composes the event's mail and queues it in the spool (files
// beside the settings, see MailSpool), then returns; the mail thread
// delivers the queue in order, one SMTP session per mail to every matching
// recipient, reading the settings and recipients afresh for each session.
// A temporary failure is retried after pauses that double from firstPause
// up to longestPause; the back-off belongs to one mail and one state of the
// settings, so it starts again for the next mail, after a settings change
// and at TryNow. A failure of the settings keeps the mail until the
// settings change (or the longest pause has passed); a message the server
// refuses is dropped. Each session's outcome is one log line. When mails
// have failed for warnAfter, one warning alert says so; the first delivery
// after it, one information alert.
//
// Threading: every operation may be called by any thread; NotifyEvent is
// called on the notify thread and never waits for the network. Start and
// Stop are called by the owner (not concurrently with each other). The mail
// thread runs between Start and Stop (or destruction).
class MailNotifier : public EventMailer {
 public:
  // `keyFolder`: where the key that seals the stored SMTP password lives
  // and where the spool's files are kept (the program's folder in the
  // service).
  MailNotifier(FileSystem& files, std::string_view keyFolder, std::ostream& log,
               MailDispatchSeams seams = {});
  ~MailNotifier() override;
  MailNotifier(const MailNotifier&) = delete;
  MailNotifier& operator=(const MailNotifier&) = delete;

  void SetFilePath(const std::string& path) { m_settingsFile.SetFilePath(path); }
  bool LoadSmtpSettings(SmtpSettings* settings) {
    return m_settingsFile.LoadSmtpSettings(settings);
  }
  bool SaveSmtpSettings(const SmtpSettings& settings);
  bool ListRecipients(std::vector<MailRecipient>* recipients) {
    return m_settingsFile.ListRecipients(recipients);
  }
  bool AddRecipient(const MailRecipient& recipient);
  bool DeleteRecipient(std::string_view address);
  bool SetRecipientLevel(std::string_view address, uint8_t level);

  // Queues the mail of one event (level letter, text) and returns at once.
  void NotifyEvent(int level, const char* text) override;

  // Starts the mail thread, which delivers what the spool holds (also what
  // an earlier run left). Again after Start: nothing.
  void Start();
  // Ends the mail thread promptly (a session under way is cut at its next
  // step) and joins it; what is still queued stays in the spool.
  void Stop();
  // Where the queue and each session's outcome are counted (must outlive
  // the notifier); set before Start.
  void SetMetrics(ServiceMetrics* metrics) { m_metrics = metrics; }
  // Sends the queue at once: ends any pause, and the back-off starts again.
  void TryNow();
  MailQueueStatus QueueStatus();

  // The subject and level bit of an event's mail.
  static MailMessage Compose(int level, const char* text,
                             const std::optional<std::string>& hostAddress);

 private:
  enum class Wait { kMail, kPause, kSettings };

  void Run();
  // One session for `mail`: its class; in `line` the start of its log line
  // (left empty when nothing was tried), in `cause` why it failed in words,
  // in `server` the server it went to.
  DeliveryClass Deliver(const SpooledMail& mail, std::string* line, std::string* cause,
                        std::string* server);
  // The pause before the next try after `failures` temporary ones in a row.
  std::chrono::milliseconds PauseAfter(DeliveryClass result, int failures) const;
  static std::string Decision(DeliveryClass result, std::chrono::milliseconds pause);
  // Waits for what `wait` asks for, or the pause, or Stop; false on Stop.
  // The warning that mails fail goes out in the middle of a pause when it
  // falls due there.
  bool WaitFor(Wait wait, std::chrono::milliseconds pause);
  // The queue's head failed (`cause` in words) or went: the status, and the
  // alerts when mails have failed for warnAfter or go again.
  void NoteFailure(const std::string& server, const std::string& cause, Wait next,
                   std::chrono::milliseconds pause);
  void NoteDelivered();
  void SendDueWarning(std::unique_lock<std::mutex>& hold);
  void SettingsChanged();
  void Log(const std::string& line);
  // The queue's figures once the mail thread has looked at its head.
  void CountQueue(const std::optional<SpooledMail>& head);
  void CountOutcome(DeliveryClass result);

  MailSettingsFile m_settingsFile;
  std::ostream& m_log;
  MailDispatchSeams m_seams;
  Clock& m_clock;
  MailSpool m_spool;
  SmtpEnvironment m_environment;  // its cancel flag is m_stopping
  ServiceMetrics* m_metrics = nullptr;  // written before Start only

  std::mutex m_mutex;     // guards the members below
  std::condition_variable m_changed;
  bool m_mailAdded = false;
  bool m_settingsChanged = false;
  bool m_tryNow = false;
  bool m_stopRequested = false;
  MailQueueStatus m_status;  // without `waiting`
  std::optional<Clock::TimePoint> m_failingSince;  // since the last delivery
  std::string m_warning;  // the warning text while it is not yet sent
  bool m_warned = false;  // since the last delivery
  std::string m_failingServer;
  std::atomic<bool> m_stopping{false};  // the SMTP session's cancel flag
  std::thread m_thread;                 // started and joined by the owner's thread
};

}  // namespace qv
