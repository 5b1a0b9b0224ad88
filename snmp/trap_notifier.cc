/*
 * Sends each alert whose level is enabled to a small table of SNMP destinations. LoadSettings
 * fills the table through the same setters that change it later, so both paths apply the same
 * checks. SendAlert and SendTestTrap meet in SendToAllLocked, which builds the content once, then
 * calls the sender directly for a trap or hands an inform to the destination's queue. What belongs
 * to one destination lies in parallel arrays under its number less one, guarded by m_lock. The
 * store is used outside that lock, and console lines have a mutex of their own.
 */
#include "snmp/trap_notifier.h"

#include <cstdio>
#include <random>

#include "common/line_priority.h"
#include "common/hex_escaped_text.h"
#include "common/service_metrics.h"
#include "snmp/ipv4_address.h"

namespace qv {
namespace {

using namespace settings;

// Net-SNMP makes no key from a shorter pass phrase (RFC 3414 advises 8).
constexpr size_t kMinPassPhrase = 8;
// Four octets of enterprise number, one format octet and eight random octets.
constexpr size_t kEngineIdBytes = 13;

// The level bit of a level letter; 0 for any other letter.
uint8_t LevelBit(int letter) {
  // The whole int is compared, not its low byte: 'I' + 256 and a lowercase 'i' both give 0.
  switch (letter) {
    case 'I': return 1;
    case 'W': return 2;
    case 'E': return 4;
    default: return 0;
  }
}

// The trap MIB's level enumeration: information(1), warning(2), error(3).
int LevelNumber(int letter) {
  // The default also covers 'I', so a level that is neither 'W' nor 'E' is reported as
  // information.
  switch (letter) {
    case 'W': return 2;
    case 'E': return 3;
    default: return 1;
  }
}

// The MIB's scalar `object` under enterprises.<enterprise>.1.3, instance 0.
std::vector<uint32_t> ObjectOid(uint32_t enterprise, uint32_t object) {
  // With enterprise 32473 and object 4 this gives 1.3.6.1.4.1.32473.1.3.4.0.
  return {1, 3, 6, 1, 4, 1, enterprise, 1, 3, object, 0};
}

}  // namespace

// Reads nothing from the store. Until the setters or LoadSettings have run, the level bits are 0
// and no destination is valid, so nothing is sent. The start time comes from the clock that
// UpTimeHundredths reads later, since only times of the same clock can be subtracted.
TrapNotifier::TrapNotifier(ConfigStore& store, TrapSender& sender,
                           std::ostream& out, Clock& clock, InformQueue::Timing informTiming)
    : m_store(store),
      m_sender(sender),
      m_out(out),
      m_clock(clock),
      m_started(clock.Now()),
      m_informTiming(informTiming) {}

// Store reads go into locals, and m_lock is held only for the short steps that apply them. The
// sealer must be set before the call, because LoadCommunity and LoadUsm open the sealed texts
// while it runs.
void TrapNotifier::LoadSettings() {
  // Read before the destinations, so that they get the configured community.
  char community[kTrapCommunityBufferSize] = {};
  // An empty stored community counts as none, so it also leads to the default.
  bool hasCommunity = m_store.GetString(kTrapPath, kTrapCommunity, community,
                                        sizeof(community)) &&
                      community[0] != '\0';
  int32_t enterprise = 0;
  bool hasEnterprise = m_store.GetInt(kTrapPath, kTrapEnterprise, &enterprise);
  {
    CriticalLock::Holder hold(m_lock);
    m_community = hasCommunity ? community : kDefaultTrapCommunity;
    m_enterprise =
        hasEnterprise ? static_cast<uint32_t>(enterprise) : kDefaultTrapEnterprise;
  }

  uint8_t flags = 0;
  // A level byte that cannot be read turns every level off, even if some were on before the call.
  if (!m_store.GetByte(kTrapPath, kTrapLevelFlag, &flags)) flags = 0;
  SetLevelFlags(flags);

  for (int n = 1; n <= kTrapDestinationCount; ++n) {
    char path[ConfigStore::kMaxPathLength];
    std::snprintf(path, sizeof(path), kTrapDestinationPathFormat, kTrapPath, n);
    char address[kTrapAddressBufferSize] = {};
    if (!m_store.GetString(path, kTrapAddress, address, sizeof(address))) {
      // A failed read has to end as an empty text, which SetTrapClient takes as a destination not
      // in use.
      address[0] = '\0';
    }
    uint16_t port = 0;
    // Port 0 is passed on as it is: the console line shows 0, while SetTrapClient puts the
    // standard trap port in its place.
    if (!m_store.GetShort(path, kTrapPort, &port)) port = 0;
    WriteLine("Set trap client " + HexEscapedText(address) + " " +
              std::to_string(port) + "\r\n");
    // Set before the address, so that SetTrapClient, which gets no community here, finds the
    // destination's own one. An empty result is passed on too: it removes a community left from an
    // earlier load.
    SetDestinationCommunity(n, LoadCommunity(n, path));
    SetTrapClient(n, address, port, nullptr);
    char kind[kTrapKindBufferSize] = {};
    if (m_store.GetString(path, kTrapKind, kind, sizeof(kind)) && kind[0] != '\0') {
      if (SetTrapKind(n, kind) != 0) {
        WriteLine(std::string(LinePrefix(kLineWarning)) + "Unknown trap kind " +
                  HexEscapedText(kind) + " of destination " + std::to_string(n) + ", " +
                  kTrapKindTrap + " is used\n");
      } else if (std::string_view(kind).substr(0, 3) == "v3-") {
        // Reached only after SetTrapKind has accepted the text, so the prefix stands for one of
        // the two SNMPv3 kinds and not for any text that begins with "v3-".
        LoadUsm(n, path);
      }
    }
  }
}

// Returns -1 for an address that cannot be used and 0 otherwise, also for an index out of range,
// which is ignored without a console line. The address is parsed before the lock is taken, so a
// bad text does not hold up a send for longer than its console line.
int TrapNotifier::SetTrapClient(int index, const char* address, uint16_t port,
                                const char* community) {
  if (index < 1 || index > kTrapDestinationCount) return 0;
  std::string_view text = address ? address : "";
  // Longer texts cannot be an address; the bound keeps the check cheap.
  std::optional<Ipv4Address> parsed;
  if (text.size() < kTrapAddressBufferSize) parsed = ParseIpv4Address(text);

  CriticalLock::Holder hold(m_lock);
  Destination& destination = m_destinations[static_cast<size_t>(index - 1)];
  if (!parsed) {
    // Clears the address, port and community in use. The destination's kind, credentials and own
    // community lie in other arrays and apply again once a valid address is set.
    destination = Destination{};
    // An empty address is a destination not in use, not a fault.
    WriteLine(std::string(LinePrefix(text.empty() ? kLineInformation : kLineWarning)) +
              "Invalid Address: " + HexEscapedText(text) + " \n");
    return -1;
  }
  // All fields change under one hold of m_lock, so a trap cannot combine the address of one call
  // with the port or community of another.
  destination.isValid = true;
  destination.target.address = *parsed;
  destination.target.port = port != 0 ? port : kStandardTrapPort;
  const std::string& own = m_ownCommunities[static_cast<size_t>(index - 1)];
  // The caller's community comes first, even an empty one, then the destination's own, then the
  // shared one.
  destination.target.community = community ? community : own.empty() ? m_community : own;
  // Tells SetCommunity to leave this destination alone when the shared community changes.
  destination.ownCommunity = community != nullptr || !own.empty();
  return 0;
}

// Keeps the community in two places: m_ownCommunities outlasts a change or loss of the address,
// and the target's copy is what the next trap carries. A community given to SetTrapClient is kept
// in the target only, so the next SetTrapClient without one drops it.
void TrapNotifier::SetDestinationCommunity(int index, const std::string& community) {
  if (index < 1 || index > kTrapDestinationCount) return;
  CriticalLock::Holder hold(m_lock);
  const size_t slot = static_cast<size_t>(index - 1);
  m_ownCommunities[slot] = community;
  Destination& destination = m_destinations[slot];
  destination.target.community = community.empty() ? m_community : community;
  destination.ownCommunity = !community.empty();
}

// Accepts exact names only. An unknown one returns -1 and leaves the former mode in place.
int TrapNotifier::SetTrapKind(int index, const std::string& kind) {
  if (index < 1 || index > kTrapDestinationCount) return 0;
  Mode mode;
  if (kind == kTrapKindTrap) {
    mode = {TrapKind::kTrap, false};
  } else if (kind == kTrapKindInform) {
    mode = {TrapKind::kInform, false};
  } else if (kind == kTrapKindV3Trap) {
    mode = {TrapKind::kTrap, true};
  } else if (kind == kTrapKindV3Inform) {
    mode = {TrapKind::kInform, true};
  } else {
    return -1;
  }
  // Made before the lock is taken: it may write the settings.
  if (mode.isV3) EngineId();
  CriticalLock::Holder hold(m_lock);
  // Stored after EngineId() has run, because SendToAllLocked reads m_engineId as it stands: a
  // destination must not be seen as SNMPv3 while the ID is still empty.
  m_modes[static_cast<size_t>(index - 1)] = mode;
  return 0;
}

// Checks everything into a local object first, so a refused call leaves the stored credentials as
// they were. An accepted set has a user name, and SendToAllLocked relies on that: an empty user
// means that there are no credentials.
int TrapNotifier::SetUsm(int index, const std::string& user, const std::string& auth,
                         const std::string& authPassPhrase, const std::string& privPassPhrase) {
  if (index < 1 || index > kTrapDestinationCount) return 0;
  UsmCredentials usm;
  if (auth == "SHA-256") {
    usm.auth = UsmCredentials::Auth::kSha256;
  } else if (auth == "SHA-512") {
    usm.auth = UsmCredentials::Auth::kSha512;
  } else {
    return -1;
  }
  // The length is counted in bytes: 7 are refused, 8 are accepted.
  if (user.empty() || authPassPhrase.size() < kMinPassPhrase ||
      privPassPhrase.size() < kMinPassPhrase) {
    return -1;
  }
  usm.user = user;
  usm.authPassPhrase = authPassPhrase;
  usm.privPassPhrase = privPassPhrase;
  CriticalLock::Holder hold(m_lock);
  m_usm[static_cast<size_t>(index - 1)] = std::move(usm);
  return 0;
}

// Takes m_lock twice rather than throughout, because LoadOrMakeEngineId uses the store and takes
// m_lock itself in between. Callers must therefore not hold the lock.
std::string TrapNotifier::EngineId() {
  {
    CriticalLock::Holder hold(m_lock);
    if (!m_engineId.empty()) return m_engineId;
  }
  std::string made = LoadOrMakeEngineId();
  CriticalLock::Holder hold(m_lock);
  // The lock was free in the meantime, so an ID that another thread has set by now is kept and
  // returned instead.
  if (m_engineId.empty()) m_engineId = std::move(made);
  return m_engineId;
}

std::string TrapNotifier::LoadOrMakeEngineId() {
  uint8_t stored[kEngineIdBytes] = {};
  // A stored ID is used unchanged, even when the enterprise number has been changed since. SNMPv3
  // keys are localized to the engine ID, so a receiver set up for this sender needs it to stay the
  // same across restarts.
  if (m_store.GetBytes(kTrapPath, kTrapEngineId, stored, sizeof(stored))) {
    return std::string(reinterpret_cast<const char*>(stored), sizeof(stored));
  }
  // RFC 3411: the enterprise number with its top bit set, format 5 (octets
  // of the implementation's choice), then 8 random octets.
  uint32_t enterprise = 0;
  {
    CriticalLock::Holder hold(m_lock);
    enterprise = m_enterprise;
  }
  // Enterprise 32473 is 0x7ED9, so the ID begins 80 00 7E D9 05.
  uint8_t id[kEngineIdBytes] = {static_cast<uint8_t>(0x80 | ((enterprise >> 24) & 0x7F)),
                                static_cast<uint8_t>(enterprise >> 16),
                                static_cast<uint8_t>(enterprise >> 8),
                                static_cast<uint8_t>(enterprise), 0x05};
  std::random_device random;
  // Starts after the five fixed octets and keeps the low 8 bits of each random number.
  for (size_t i = 5; i < kEngineIdBytes; ++i) id[i] = static_cast<uint8_t>(random());
  m_store.SetBytes(kTrapPath, kTrapEngineId, id, sizeof(id));
  return std::string(reinterpret_cast<const char*>(id), sizeof(id));
}

// Leaves every check to SetUsm. Without a sealer, or when a phrase cannot be opened, the phrase is
// empty and fails the length check, so one warning covers all the causes. It names the destination
// but none of the values.
void TrapNotifier::LoadUsm(int index, const char* path) {
  auto text = [&](const char* name) {
    char value[kTrapSecretBufferSize] = {};
    if (!m_store.GetString(path, name, value, sizeof(value))) return std::string();
    return std::string(value);
  };
  const std::string authPass = m_sealer ? m_sealer->Open(text(kTrapAuthPass)) : "";
  const std::string privPass = m_sealer ? m_sealer->Open(text(kTrapPrivPass)) : "";
  if (SetUsm(index, text(kTrapUser), text(kTrapAuth), authPass, privPass) != 0) {
    WriteLine(std::string(LinePrefix(kLineWarning)) + "Destination " + std::to_string(index) +
              " is SNMPv3 but its user, protocol or pass phrases cannot be used: nothing is "
              "sent to it\n");
  }
}

// A community that is not stored gives an empty result silently; one that is stored but cannot be
// opened, also for want of a sealer, gives an empty result and a warning.
std::string TrapNotifier::LoadCommunity(int index, const char* path) {
  char stored[kTrapSecretBufferSize] = {};
  if (!m_store.GetString(path, kTrapCommunity, stored, sizeof(stored)) || stored[0] == '\0') {
    return "";
  }
  const std::string community = m_sealer ? m_sealer->Open(stored) : "";
  if (community.empty()) {
    WriteLine(std::string(LinePrefix(kLineWarning)) + "The community of destination " +
              std::to_string(index) + " cannot be opened: the default community is used\n");
  }
  return community;
}

void TrapNotifier::SetCommunity(const std::string& community) {
  CriticalLock::Holder hold(m_lock);
  m_community = community.empty() ? std::string(kDefaultTrapCommunity) : community;
  for (Destination& destination : m_destinations) {
    // Each target holds its own copy of the community, so changing m_community alone would not
    // reach destinations that are already set.
    if (!destination.ownCommunity) destination.target.community = m_community;
  }
}

std::size_t TrapNotifier::PendingInforms(int index) {
  if (index < 1 || index > kTrapDestinationCount) return 0;
  CriticalLock::Holder hold(m_lock);
  const auto& queue = m_informs[static_cast<size_t>(index - 1)];
  // The queue is made at the first inform, so a destination that has had none reports 0.
  return queue ? queue->Pending() : 0;
}

void TrapNotifier::SetLevelFlags(uint8_t flags) {
  CriticalLock::Holder hold(m_lock);
  m_levelFlags = flags;
}

void TrapNotifier::SendAlert(const AlertEvent& alert) {
  CriticalLock::Holder hold(m_lock);
  uint8_t bit = LevelBit(alert.level);
  // An unknown letter has bit 0 and is not sent even when all eight flags are set.
  if (bit == 0 || (m_levelFlags & bit) == 0) return;
  SendToAllLocked(alert);
}

void TrapNotifier::SendTrap(int level, const char* text) {
  AlertEvent alert;
  alert.level = level;
  alert.time = UtcAlertTime(std::chrono::system_clock::now());
  alert.text = text ? text : "";
  alert.line = alert.text;
  SendAlert(alert);
}

// Goes past the level check of SendAlert and so takes m_lock itself. The text is a std::string, so
// a zero byte inside it is kept, which the char pointer of SendTrap cannot do.
int TrapNotifier::SendTestTrap(const std::string& text) {
  AlertEvent alert;
  alert.time = UtcAlertTime(std::chrono::system_clock::now());
  alert.text = text;
  alert.line = text;
  CriticalLock::Holder hold(m_lock);
  return SendToAllLocked(alert);
}

std::vector<TrapBinding> TrapNotifier::AlertBindings(const AlertEvent& alert,
                                                     uint32_t enterprise) {
  using Kind = TrapBinding::Kind;
  // Each binding uses either its octets or its number; the other one stays empty or 0.
  return {
      {ObjectOid(enterprise, 1), Kind::kInteger, {}, LevelNumber(alert.level)},
      {ObjectOid(enterprise, 2), Kind::kUnsigned, {}, alert.controller},
      {ObjectOid(enterprise, 3), Kind::kOctets, DateAndTime(alert.time), 0},
      {ObjectOid(enterprise, 4), Kind::kOctets, alert.text, 0},
  };
}

std::string TrapNotifier::DateAndTime(const AlertTime& time) {
  std::string octets;
  // The year goes high octet first: 2005 is 0x07D5 and becomes 07 D5.
  octets += static_cast<char>((time.year >> 8) & 0xFF);
  octets += static_cast<char>(time.year & 0xFF);
  // The fields are not checked for range: a month 0 or an hour 63 is sent as it came.
  for (int field : {time.month, time.day, time.hour, time.minute, time.second}) {
    octets += static_cast<char>(field & 0xFF);
  }
  octets += '\0';  // deci-seconds
  // The length is given because the text holds zero bytes: a plus sign, 0 hours and 0 minutes from
  // UTC.
  if (time.isUtc) octets += std::string("+\0\0", 3);
  return octets;
}

uint32_t TrapNotifier::UpTimeHundredths() {
  // Dividing whole milliseconds by 10 drops the rest: 12345 ms are 1234 hundredths.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.Now() - m_started);
  // TimeTicks wrap at 2^32, after some 497 days.
  return static_cast<uint32_t>(static_cast<uint64_t>(elapsed.count()) / 10);
}

// Builds the content once, so all destinations get the same up time and objects for one alert.
int TrapNotifier::SendToAllLocked(const AlertEvent& alert) {
  TrapContent content;
  content.upTime = UpTimeHundredths();
  // enterprises . <enterprise> . 1.1.0.1
  content.trapOid = {1, 3, 6, 1, 4, 1, m_enterprise, 1, 1, 0, 1};
  content.text = alert.line;
  content.bindings = AlertBindings(alert, m_enterprise);
  // Counts traps that the sender reported as sent and informs that were queued, not informs that
  // were acknowledged.
  int sent = 0;
  int number = 0;
  // Destination 1, 2, 3 in this order; a failure does not stop the next.
  for (size_t i = 0; i < m_destinations.size(); ++i) {
    const Destination& destination = m_destinations[i];
    // Raised before the destination is checked, so that the metrics get its real number even when
    // earlier ones are skipped.
    ++number;
    if (!destination.isValid) continue;
    // A copy, so that the kind and credentials can be added without changing the table.
    TrapTarget target = destination.target;
    target.kind = m_modes[i].kind;
    if (m_modes[i].isV3) {
      if (m_usm[i].user.empty()) continue;  // no credentials: nothing can be sent
      target.isV3 = true;
      target.usm = m_usm[i];
      // Read directly, because EngineId() would take m_lock, which is already held here, and might
      // use the store.
      target.engineId = m_engineId;
    }
    if (target.kind == TrapKind::kInform) {
      QueueInformLocked(i, target, content);
      ++sent;
      continue;
    }
    std::string error;
    // Informs are not counted here: their outcome is known only later.
    const TrapSendStatus status = m_sender.Send(target, content, error);
    if (m_metrics != nullptr) m_metrics->CountTrap(number, status == TrapSendStatus::kSent);
    switch (status) {
      case TrapSendStatus::kSent:
        ++sent;
        break;
      case TrapSendStatus::kSessionFailed:
        // Only a session failure is printed; the other failures show in the metrics and in the
        // returned count.
        WriteLine(LinePrefix(kLineError) + ("SNMP++ Session Create Fail, " + error + "\n"));
        break;
      case TrapSendStatus::kSendFailed:
      case TrapSendStatus::kNoAnswer:
        break;
    }
  }
  return sent;
}

// The queue keeps the watch it is made with, so metrics set after a destination's first inform
// would not see that queue.
void TrapNotifier::QueueInformLocked(size_t slot, const TrapTarget& target,
                                     const TrapContent& content) {
  std::unique_ptr<InformQueue>& queue = m_informs[slot];
  if (!queue) {
    InformQueue::Watch watch;
    if (m_metrics != nullptr) {
      const int number = static_cast<int>(slot) + 1;
      // The callbacks capture this copy and the number, not the notifier, so they touch nothing
      // that m_lock guards.
      ServiceMetrics* metrics = m_metrics;
      watch.pending = [metrics, number](size_t count) {
        metrics->SetInformsPending(number, count);
      };
      watch.givenUp = [metrics, number] { metrics->CountInformUnacknowledged(number); };
    }
    queue = std::make_unique<InformQueue>(
        m_sender, [this](const std::string& line) { WriteLine(line); }, m_clock, m_informTiming,
        std::move(watch));
  }
  queue->Add(target, content);
}

// Has a mutex apart from m_lock because some callers, such as SetTrapClient, already hold m_lock,
// while the inform queues call it from their own threads.
void TrapNotifier::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> hold(m_outMutex);
  m_out << line;
  m_out.flush();
}

}  // namespace qv
