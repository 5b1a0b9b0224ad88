/*
 * Builds the service's shared objects in two ways: on the process's settings store, or on a store
 * owned here. Construction wires the metrics and the trap notifier; the channel, mail notifier,
 * sealer and accounts wait for their first call, each behind its own once-flag, so that concurrent
 * first callers get the same object. The last three read the program folder at that moment, so
 * SetProgramFolder has to come before them.
 */
#include "service/service_components.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "console/config_store.h"
#include "console/user_accounts_file.h"
#include "controller/controller_channel.h"
#include "mail/mail_notifier.h"
#include "platform/program_folder.h"
#include "service/trap_secret_sealer.h"

namespace qv {
namespace {

ControllerChannel& ProcessChannel() { return *ControllerChannel::Instance(); }

// The process tests of the whole program cannot wait minutes for a time of
// the program: an environment variable (milliseconds) shortens it. Only a
// shorter time is taken; anything else keeps `time`.
void ShortenForTests(const char* variable, std::chrono::milliseconds& time) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  const long long milliseconds = std::strtoll(text, &end, 10);
  // Text after the digits refuses the value, as in "250ms", and so does a number too large for
  // strtoll, which comes back as the maximum and is not below `time`. With a limit of 600000,
  // "250" gives 250 ms and "600000" changes nothing.
  if (*end != '\0' || milliseconds <= 0 || milliseconds >= time.count()) return;
  time = std::chrono::milliseconds(milliseconds);
}

// The warning that mails fail (ten minutes).
void ShortenMailWarningForTests(MailDispatchSeams& seams) {
  ShortenForTests("QVRLBN_TEST_MAIL_WARN_MS", seams.warnAfter);
}

}  // namespace

// m_ownStore stays null here, and m_store refers to the process's store. Only this constructor
// reads the listen wait from the environment; the others keep the default limit.
ServiceComponents::ServiceComponents()
    : m_files(DefaultFileSystem()),
      m_metrics(WallClockSeconds()),
      m_store(ProcessConfigStore()),
      m_channelSource(ProcessChannel),
      m_traps(m_store, m_trapSender) {
  HandMetricsOn();
  ShortenForTests("QVRLBN_TEST_LISTEN_WAIT_MS", m_listenAddressWait);
}

ServiceComponents::ServiceComponents(ChannelSource channel)
    : ServiceComponents(std::move(channel), DefaultFileSystem()) {}

// Members are initialised in the header's order, so m_ownStore must stay declared before m_store,
// which dereferences it, and both m_store and m_trapSender before m_traps.
ServiceComponents::ServiceComponents(ChannelSource channel, FileSystem& files,
                                     std::ostream& out)
    : m_files(files),
      m_metrics(WallClockSeconds()),
      m_ownStore(std::make_unique<ConfigStore>(files)),
      m_store(*m_ownStore),
      m_channelSource(std::move(channel)),
      m_traps(m_store, m_trapSender, out) {
  HandMetricsOn();
}

// Defined here because the header only forward-declares types held by unique_ptr, and deleting
// them needs the full types.
ServiceComponents::~ServiceComponents() = default;

void ServiceComponents::HandMetricsOn() {
  m_traps.SetMetrics(&m_metrics);
  m_web.metrics = &m_metrics;
}

ControllerChannel& ServiceComponents::Channel() {
  // Should the source throw, the flag stays unset and the next call asks again.
  std::call_once(m_channelAsked, [this] { m_channel = &m_channelSource(); });
  return *m_channel;
}

void ServiceComponents::SetProgramFolder(std::string folder) {
  m_programFolder = std::move(folder);
}

std::string ServiceComponents::ProgramFolderOrOwn() const {
  return m_programFolder.empty() ? ProgramFolder() : m_programFolder;
}

MailNotifier& ServiceComponents::Mail() {
  std::call_once(m_mailMade, [this] {
    std::string folder = ProgramFolderOrOwn();
    // Its lines go to the console, like the other parts' log lines.
    // When mails fail for long, the trap destinations hear of it.
    MailDispatchSeams seams;
    // The callback reaches m_traps through `this`. m_mail is declared after m_traps and so is
    // destroyed first, which keeps the trap notifier alive as long as the mail notifier.
    seams.alert = [this](int level, const std::string& text) {
      m_traps.SendTrap(level, text.c_str());
    };
    ShortenMailWarningForTests(seams);
    m_mail = std::make_unique<MailNotifier>(m_files, folder, std::cout, std::move(seams));
    // Done inside the once-block, so no caller receives a notifier that lacks its metrics.
    m_mail->SetMetrics(&m_metrics);
  });
  return *m_mail;
}

SecretSealer& ServiceComponents::Sealer() {
  std::call_once(m_sealerMade, [this] {
    m_sealer = std::make_unique<TrapSecretSealer>(m_files, ProgramFolderOrOwn(), std::cout);
  });
  return *m_sealer;
}

UserAccounts& ServiceComponents::Accounts() {
  std::call_once(m_accountsMade, [this] {
    m_accounts = std::make_unique<UserAccountsFile>(
        m_files, UserAccountsFile::PathIn(ProgramFolderOrOwn()), m_passwordHasher, std::cout);
  });
  return *m_accounts;
}

}  // namespace qv
