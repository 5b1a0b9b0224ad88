/*
 * Puts event mails into a spool and lets one background thread send them in turn. A caller's
 * thread composes the mail, adds it to the spool, raises a flag under m_mutex and signals
 * m_changed. The thread clears the flags, reads the oldest mail, runs one session for it and, by
 * the class of the result, removes the mail or waits before the next round. Saved settings, TryNow
 * and Stop reach the thread through the same flags. The status and the state of the failure
 * warning are also kept under m_mutex, which is released while an alert runs.
 */
#include "mail/mail_notifier.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/console_line.h"
#include "common/line_priority.h"
#include "common/service_metrics.h"
#include "mail/settings_text.h"
#include "platform/host_name.h"
#include "platform/socket_api.h"

namespace qv {
namespace {

constexpr char kDefaultSubject[] = "corvane tech raid system information";

// The default wall clock, in whole seconds. It stamps the times in the status; the pauses and the
// warning's due time are measured with m_clock instead.
int64_t SystemWallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The host name resolved to its first IPv4 address, dotted.
std::optional<std::string> HostAddress() {
  std::optional<std::string> name = GetHostName();
  uint32_t address = 0;
  // Without a usable name or an address the result is empty, and Compose then writes the subject
  // without one.
  if (!name || name->empty() || !SocketApi::System().ResolveIPv4(*name, &address)) {
    return std::nullopt;
  }
  // Room for the longest form, four three-digit numbers with three dots (15 characters), and the
  // closing NUL. The address is taken with its first number in the highest byte.
  char dotted[16];
  std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (address >> 24) & 0xFF,
                (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
  return std::string(dotted);
}

// Fills the empty seams, so that the other methods call them without a check. `alert` stays as
// given, possibly empty, which is why each use of it is preceded by a test.
MailDispatchSeams Completed(MailDispatchSeams seams) {
  if (seams.clock == nullptr) seams.clock = &Clock::Real();
  if (!seams.wallClock) seams.wallClock = SystemWallSeconds;
  if (!seams.send) {
    seams.send = [](const SmtpSettings& settings, const std::vector<MailRecipient>& recipients,
                    const MailMessage& message, SmtpOutcome* outcome,
                    const SmtpEnvironment& environment) {
      return SendMail(settings, recipients, message, outcome, environment);
    };
  }
  if (!seams.hostAddress) seams.hostAddress = HostAddress;
  if (!seams.environment) seams.environment = SmtpEnvironment::System();
  return seams;
}

// The server as the alerts name it.
std::string ServerWords(const std::string& server) {
  return server.empty() ? std::string("the SMTP server") : server;
}

// Part of a second is cut off: 1500 ms reads "1 s".
std::string Seconds(std::chrono::milliseconds pause) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s";
}

}  // namespace

// The members are built in the order the class declares them, and this order matters: m_clock and
// m_environment read m_seams after Completed has filled it, and the spool's warning callback
// writes to m_log, which is bound before the spool exists.
MailNotifier::MailNotifier(FileSystem& files, std::string_view keyFolder, std::ostream& log,
                           MailDispatchSeams seams)
    : m_settingsFile(files, keyFolder, log),
      m_log(log),
      m_seams(Completed(std::move(seams))),
      m_clock(*m_seams.clock),
      m_spool(files, std::string(keyFolder), [this](const std::string& line) { Log(LinePrefix(kLineWarning) + line); },
              m_seams.limits, m_seams.wallClock),
      m_environment(*m_seams.environment) {
  m_environment.cancel = &m_stopping;
}

// The thread uses the members, so it must be joined before they go; destroying a std::thread that
// is still joinable would also end the program. Stop does no harm when Start was never called.
MailNotifier::~MailNotifier() { Stop(); }

bool MailNotifier::SaveSmtpSettings(const SmtpSettings& settings) {
  bool saved = m_settingsFile.SaveSmtpSettings(settings);
  // Only a change that reached the file wakes the mail thread. A refused one leaves a running
  // pause and its back-off as they are.
  if (saved) SettingsChanged();
  return saved;
}

bool MailNotifier::AddRecipient(const MailRecipient& recipient) {
  bool added = m_settingsFile.AddRecipient(recipient);
  // A new recipient may be what a waiting mail needs, so the queue is tried again at once. An
  // address already listed is not added and wakes nothing.
  if (added) SettingsChanged();
  return added;
}

bool MailNotifier::DeleteRecipient(std::string_view address) {
  bool deleted = m_settingsFile.DeleteRecipient(address);
  if (deleted) SettingsChanged();
  return deleted;
}

bool MailNotifier::SetRecipientLevel(std::string_view address, uint8_t level) {
  bool changed = m_settingsFile.SetRecipientLevel(address, level);
  if (changed) SettingsChanged();
  return changed;
}

void MailNotifier::SettingsChanged() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Set under the mutex, so that the change cannot slip in between the waiting thread's check of
    // the flags and its sleep, where the notification would be lost.
    m_settingsChanged = true;
  }
  m_changed.notify_all();
}

MailMessage MailNotifier::Compose(int level, const char* text,
                                  const std::optional<std::string>& hostAddress) {
  MailMessage message;
  // Any letter other than 'E' and 'W' counts as information. The values are single bits because
  // Deliver tests them against each recipient's byLevel.
  message.levelBit = level == 'E' ? 4 : level == 'W' ? 2 : 1;
  message.body = text != nullptr ? text : "";
  message.subject = std::string(kDefaultSubject) +
                    (hostAddress ? " (from inbound " + *hostAddress + ")" : " (from inbound)");
  return message;
}

void MailNotifier::NotifyEvent(int level, const char* text) {
  // Written to the spool or held in memory: either way the mail thread
  // looks at it (and writes what is held as soon as it can).
  m_spool.Add(Compose(level, text, m_seams.hostAddress()));
  // m_metrics is null unless SetMetrics was called. The figure includes the mail just added,
  // whether it is on disk or in memory.
  if (m_metrics != nullptr) {
    m_metrics->MailQueued(m_spool.Names().size() + m_spool.HeldCount(), m_seams.wallClock());
  }
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Raised after the mail is in the spool. Run clears the flag before it reads the spool, so it
    // either finds this mail there or finds the flag set at its next wait.
    m_mailAdded = true;
  }
  m_changed.notify_all();
}

void MailNotifier::Start() {
  // After Stop the thread has been joined and is no longer joinable, so a later Start gets past
  // this line. Both stop flags are then lowered before the new thread can read them.
  if (m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stopRequested = false;
  }
  m_stopping = false;
  m_thread = std::thread([this] { Run(); });
}

void MailNotifier::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stopRequested = true;
  }
  // Two flags for two readers: m_stopRequested ends the waits and is read under the mutex, while
  // m_stopping is handed to the SMTP session as its cancel flag and has to be readable without the
  // mutex.
  m_stopping = true;
  m_changed.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void MailNotifier::TryNow() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_tryNow = true;
  }
  m_changed.notify_all();
}

MailQueueStatus MailNotifier::QueueStatus() {
  MailQueueStatus status;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    status = m_status;
  }
  // Counted afresh and outside the mutex, since m_status does not carry this figure. It can
  // therefore be slightly newer than the other fields.
  status.waiting = m_spool.Names().size() + m_spool.HeldCount();
  return status;
}

void MailNotifier::Log(const std::string& line) { WriteConsoleText(m_log, line + "\n"); }

bool MailNotifier::WaitFor(Wait wait, std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> hold(m_mutex);
  auto done = [&] {
    // New mail ends only the wait on an empty queue. During a pause it leaves m_mailAdded set but
    // does not cut the back-off short, or a burst of events would hammer a server that is failing.
    return m_stopRequested || m_settingsChanged || m_tryNow ||
           (wait == Wait::kMail && m_mailAdded);
  };
  if (wait == Wait::kMail) {
    // An empty queue: only a new mail (or a settings change, or Stop) wakes it.
    m_changed.wait(hold, done);
    return !m_stopRequested;
  }
  const Clock::TimePoint end = m_clock.Now() + pause;
  for (;;) {
    Clock::TimePoint now = m_clock.Now();
    if (now >= end) break;
    Clock::TimePoint until = end;
    const bool warns = !m_warning.empty() && m_failingSince;
    // The sleep ends at the pause's end or when the warning falls due, whichever is first. With
    // the default times and sessions that take no time, failures come at 0, 30, 90, 210 and 450 s;
    // the pause after the last runs to 930 s, is interrupted at 600 s for the warning and then
    // goes on.
    if (warns) until = std::min(until, *m_failingSince + m_seams.warnAfter);
    // Nothing is waited for when the warning is already due. The rest is rounded up to a whole
    // millisecond, because rounding down could give zero and make the loop spin.
    if (until > now &&
        m_clock.WaitFor(hold, m_changed,
                        std::chrono::ceil<std::chrono::milliseconds>(until - now), done)) {
      break;
    }
    if (warns && m_clock.Now() >= *m_failingSince + m_seams.warnAfter) SendDueWarning(hold);
  }
  return !m_stopRequested;
}

// Called with `hold` locked; sends unlocked.
void MailNotifier::SendDueWarning(std::unique_lock<std::mutex>& hold) {
  std::string warning;
  // The swap empties m_warning while the mutex is held, so one text goes out once. m_warned then
  // keeps NoteFailure from preparing another until a delivery.
  warning.swap(m_warning);
  if (warning.empty()) return;
  m_warned = true;
  // The log and the alert run without the mutex: an alert that called QueueStatus, for example,
  // would otherwise block on it.
  hold.unlock();
  Log(LinePrefix(kLineWarning) + ("E-mail: " + warning));
  if (m_seams.alert) m_seams.alert('W', warning);
  hold.lock();
}

void MailNotifier::NoteFailure(const std::string& server, const std::string& cause, Wait next,
                               std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> hold(m_mutex);
  const int64_t now = m_seams.wallClock();
  m_status.lastAttemptAt = now;
  m_status.lastFailed = true;
  m_status.lastCause = cause;
  m_status.nextAttemptAt = now + std::chrono::duration_cast<std::chrono::seconds>(pause).count();
  m_status.waitsForSettings = next == Wait::kSettings;
  // A spool failure passes no server, and the name from an earlier session is then kept for the
  // alerts.
  if (!server.empty()) m_failingServer = server;
  // Only the first failure of a row sets the start, so warnAfter is measured over all the retries
  // and over different mails.
  if (!m_failingSince) m_failingSince = m_clock.Now();
  if (m_warned) return;
  // Rebuilt at each failure until it is sent, so the warning gives the latest cause. If it is not
  // due yet, WaitFor sends it during the pause.
  m_warning = "E-mail alerts to " + ServerWords(m_failingServer) + " are failing: " + cause;
  if (m_clock.Now() >= *m_failingSince + m_seams.warnAfter) SendDueWarning(hold);
}

void MailNotifier::NoteDelivered() {
  std::unique_lock<std::mutex> hold(m_mutex);
  m_status.lastAttemptAt = m_seams.wallClock();
  m_status.lastFailed = false;
  m_status.lastCause.clear();
  // The next mail is tried without a pause. When the queue turns out to be empty, Run sets this to
  // 0.
  m_status.nextAttemptAt = m_status.lastAttemptAt;
  m_status.waitsForSettings = false;
  const bool wasWarned = m_warned;
  const std::string server = m_failingServer;
  m_failingSince.reset();
  m_warning.clear();
  m_warned = false;
  hold.unlock();
  // A failure that ended before its warning went out ends without news as well.
  if (!wasWarned) return;
  const std::string news = "E-mail alerts to " + ServerWords(server) + " are delivered again";
  Log(LinePrefix(kLineInformation) + ("E-mail: " + news));
  if (m_seams.alert) m_seams.alert('I', news);
}

std::chrono::milliseconds MailNotifier::PauseAfter(DeliveryClass result, int failures) const {
  if (result != DeliveryClass::kTemporary) return m_seams.longestPause;
  std::chrono::milliseconds pause = m_seams.firstPause;
  // With the default times the pauses are 30, 60, 120, 240, 480 and 960 s; the seventh would be
  // 1920 s and is cut to 1800 s. The doubling stops once the longest pause is reached, so a long
  // row of failures cannot overflow it.
  for (int i = 1; i < failures && pause < m_seams.longestPause; ++i) pause *= 2;
  return std::min(pause, m_seams.longestPause);
}

void MailNotifier::Run() {
  int failures = 0;  // temporary failures in a row of the head and the settings as they are
  std::string head;  // the mail those failures belong to
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_stopRequested) return;
      // Changed settings or a TryNow make the earlier failures meaningless, so the next temporary
      // one is again followed by the first pause.
      if (m_settingsChanged || m_tryNow) failures = 0;
      // Cleared before the spool and the settings are read, so a change
      // made from here on wakes the next wait.
      m_mailAdded = false;
      m_settingsChanged = false;
      m_tryNow = false;
    }
    std::string spoolFailure;
    std::optional<SpooledMail> mail = m_spool.Oldest(&spoolFailure);
    CountQueue(mail);
    if (!mail && !spoolFailure.empty()) {
      // Not an empty queue: tried again on the back-off, new mail or not.
      std::chrono::milliseconds pause = PauseAfter(DeliveryClass::kTemporary, ++failures);
      Log(LinePrefix(kLineWarning) + ("E-mail spool: " + spoolFailure + "; tried again in ") +
          Seconds(pause));
      NoteFailure({}, spoolFailure, Wait::kPause, pause);
      if (!WaitFor(Wait::kPause, pause)) return;
      continue;
    }
    if (!mail) {
      // Mails held in memory are written as soon as the spool allows.
      bool held = m_spool.HeldCount() != 0;
      {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_status.nextAttemptAt =
            held ? m_seams.wallClock() +
                       std::chrono::duration_cast<std::chrono::seconds>(m_seams.firstPause).count()
                 : 0;
        m_status.waitsForSettings = false;
      }
      // The pause counts only while mails are held in memory; a wait for new mail has no time
      // limit.
      if (!WaitFor(held ? Wait::kPause : Wait::kMail, m_seams.firstPause)) return;
      continue;
    }
    if (mail->name != head) {
      head = mail->name;
      failures = 0;
    }
    std::string line, cause, server;
    DeliveryClass result = Deliver(*mail, &line, &cause, &server);
    if (m_stopping && result != DeliveryClass::kDelivered) {
      // A session cut by Stop proves nothing about the mail: it stays
      // queued. One the server took is removed all the same.
      if (!line.empty()) {
        Log(LinePrefix(kLineWarning) + line + "; cut by the stop, kept in the spool");
      }
      return;
    }
    if (result == DeliveryClass::kTemporary) ++failures;
    std::chrono::milliseconds pause = PauseAfter(result, failures);
    // An empty line means that no session was tried. Such a mail is dropped below without a log
    // line and without being counted.
    if (!line.empty()) {
      Log(LinePrefix(result == DeliveryClass::kDelivered ? kLineInformation : kLineWarning) +
          line + Decision(result, pause));
      CountOutcome(result);
    }
    if (result == DeliveryClass::kDelivered || result == DeliveryClass::kRefused) {
      // A refused mail leaves the failure state untouched: it does not show that mails go through
      // again, so a warning that is pending or already sent stays in force.
      if (result == DeliveryClass::kDelivered) NoteDelivered();
      m_spool.Remove(mail->name);
      failures = 0;
      continue;
    }
    // WaitFor treats kPause and kSettings alike, and a settings change ends both. They differ in
    // the length of the pause, 30 minutes by default for kSettings, and in what the status shows.
    Wait next = result == DeliveryClass::kTemporary ? Wait::kPause : Wait::kSettings;
    NoteFailure(server, cause, next, pause);
    if (!WaitFor(next, pause)) return;
  }
}

void MailNotifier::CountQueue(const std::optional<SpooledMail>& head) {
  if (m_metrics == nullptr) return;
  const std::size_t waiting = m_spool.Names().size() + m_spool.HeldCount();
  m_metrics->SetMailQueue(waiting, head ? std::optional<int64_t>(head->queuedAt) : std::nullopt);
}

void MailNotifier::CountOutcome(DeliveryClass result) {
  if (m_metrics == nullptr) return;
  switch (result) {
    case DeliveryClass::kDelivered:
      return m_metrics->CountMailDelivered();
    case DeliveryClass::kTemporary:
      return m_metrics->CountMailFailure(MailFailure::kTemporary);
    case DeliveryClass::kSettings:
      return m_metrics->CountMailFailure(MailFailure::kSettings);
    case DeliveryClass::kRefused:
      return m_metrics->CountMailFailure(MailFailure::kPermanent);
  }
}

DeliveryClass MailNotifier::Deliver(const SpooledMail& mail, std::string* line,
                                    std::string* cause, std::string* server) {
  // As for a mail sent at once: a missing or unreadable settings file,
  // switched-off notification and no recipient for the level end it
  // silently, without a connection.
  SmtpSettings settings{};
  if (!LoadSmtpSettings(&settings) || (settings.byAuth & kSmtpNotificationOff) != 0) {
    return DeliveryClass::kRefused;
  }
  std::vector<MailRecipient> recipients;
  if (!ListRecipients(&recipients)) return DeliveryClass::kRefused;
  bool anyWanted = std::any_of(recipients.begin(), recipients.end(), [&](const MailRecipient& r) {
    // A recipient with byLevel 6 wants warnings (2) and errors (4) but not information (1). One
    // match is enough, and the whole list is then handed to the sender.
    return (r.byLevel & mail.message.levelBit) != 0;
  });
  if (!anyWanted) return DeliveryClass::kRefused;
  // Unlike the cases above, this one keeps the mail, since setting a server can still get it
  // delivered.
  if (settings.szSMTPServer[0] == 0) {
    *line = "E-mail: no SMTP server is set; queued mail " + mail.name;
    *cause = "no SMTP server is set";
    return DeliveryClass::kSettings;
  }
  *server = std::string(FieldText(settings.szSMTPServer)) + ":" + std::to_string(settings.uPort);
  SmtpOutcome outcome;
  int code = m_seams.send(settings, recipients, mail.message, &outcome, m_environment);
  *line = "E-mail: " + outcome.summary + "; queued mail " + mail.name;
  *cause = outcome.cause.empty() ? outcome.summary : outcome.cause;
  return ClassifyDelivery(code, outcome.replyCode);
}

// Each text starts with a blank because it is appended to the line from Deliver. A third temporary
// failure in a row adds " retried in 120 s" with the default times.
std::string MailNotifier::Decision(DeliveryClass result, std::chrono::milliseconds pause) {
  switch (result) {
    case DeliveryClass::kDelivered:
      return " delivered";
    case DeliveryClass::kTemporary:
      return " retried in " + Seconds(pause);
    case DeliveryClass::kSettings:
      return " kept until the e-mail settings change (or " + Seconds(pause) + ")";
    case DeliveryClass::kRefused:
      return " refused by the server, dropped";
  }
  return {};
}

}  // namespace qv
