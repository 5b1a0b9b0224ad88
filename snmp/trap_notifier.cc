#include "snmp/trap_notifier.h"

#include <cstdio>

#include "common/line_priority.h"
#include "common/hex_escaped_text.h"
#include "snmp/ipv4_address.h"

namespace qv {
namespace {

using namespace settings;

// The level bit of a level letter; 0 for any other letter.
uint8_t LevelBit(int letter) {
  switch (letter) {
    case 'I': return 1;
    case 'W': return 2;
    case 'E': return 4;
    default: return 0;
  }
}

// The trap MIB's level enumeration: information(1), warning(2), error(3).
int LevelNumber(int letter) {
  switch (letter) {
    case 'W': return 2;
    case 'E': return 3;
    default: return 1;
  }
}

// The MIB's scalar `object` under enterprises.<enterprise>.1.3, instance 0.
std::vector<uint32_t> ObjectOid(uint32_t enterprise, uint32_t object) {
  return {1, 3, 6, 1, 4, 1, enterprise, 1, 3, object, 0};
}

}  // namespace

TrapNotifier::TrapNotifier(ConfigStore& store, TrapSender& sender,
                           std::ostream& out, Clock& clock, InformQueue::Timing informTiming)
    : m_store(store),
      m_sender(sender),
      m_out(out),
      m_clock(clock),
      m_started(clock.Now()),
      m_informTiming(informTiming) {}

void TrapNotifier::LoadSettings() {
  // Read before the destinations, so that they get the configured community.
  char community[kTrapCommunityBufferSize] = {};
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
  if (!m_store.GetByte(kTrapPath, kTrapLevelFlag, &flags)) flags = 0;
  SetLevelFlags(flags);

  for (int n = 1; n <= kTrapDestinationCount; ++n) {
    char path[ConfigStore::kMaxPathLength];
    std::snprintf(path, sizeof(path), kTrapDestinationPathFormat, kTrapPath, n);
    char address[kTrapAddressBufferSize] = {};
    if (!m_store.GetString(path, kTrapAddress, address, sizeof(address))) {
      address[0] = '\0';
    }
    uint16_t port = 0;
    if (!m_store.GetShort(path, kTrapPort, &port)) port = 0;
    WriteLine("Set trap client " + HexEscapedText(address) + " " +
              std::to_string(port) + "\r\n");
    SetTrapClient(n, address, port, nullptr);
    char kind[kTrapKindBufferSize] = {};
    if (m_store.GetString(path, kTrapKind, kind, sizeof(kind)) && kind[0] != '\0' &&
        SetTrapKind(n, kind) != 0) {
      WriteLine(std::string(LinePrefix(kLineWarning)) + "Unknown trap kind " +
                HexEscapedText(kind) + " of destination " + std::to_string(n) + ", " +
                kTrapKindTrap + " is used\n");
    }
  }
}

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
    destination = Destination{};
    // An empty address is a destination not in use, not a fault.
    WriteLine(std::string(LinePrefix(text.empty() ? kLineInformation : kLineWarning)) +
              "Invalid Address: " + HexEscapedText(text) + " \n");
    return -1;
  }
  destination.isValid = true;
  destination.target.address = *parsed;
  destination.target.port = port != 0 ? port : kStandardTrapPort;
  destination.target.community = community ? community : m_community;
  destination.ownCommunity = community != nullptr;
  return 0;
}

int TrapNotifier::SetTrapKind(int index, const std::string& kind) {
  if (index < 1 || index > kTrapDestinationCount) return 0;
  TrapKind parsed;
  if (kind == kTrapKindTrap) {
    parsed = TrapKind::kTrap;
  } else if (kind == kTrapKindInform) {
    parsed = TrapKind::kInform;
  } else {
    return -1;
  }
  CriticalLock::Holder hold(m_lock);
  m_kinds[static_cast<size_t>(index - 1)] = parsed;
  return 0;
}

void TrapNotifier::SetCommunity(const std::string& community) {
  CriticalLock::Holder hold(m_lock);
  m_community = community.empty() ? std::string(kDefaultTrapCommunity) : community;
  for (Destination& destination : m_destinations) {
    if (!destination.ownCommunity) destination.target.community = m_community;
  }
}

std::size_t TrapNotifier::PendingInforms(int index) {
  if (index < 1 || index > kTrapDestinationCount) return 0;
  CriticalLock::Holder hold(m_lock);
  const auto& queue = m_informs[static_cast<size_t>(index - 1)];
  return queue ? queue->Pending() : 0;
}

void TrapNotifier::SetLevelFlags(uint8_t flags) {
  CriticalLock::Holder hold(m_lock);
  m_levelFlags = flags;
}

void TrapNotifier::SendAlert(const AlertEvent& alert) {
  CriticalLock::Holder hold(m_lock);
  uint8_t bit = LevelBit(alert.level);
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
  return {
      {ObjectOid(enterprise, 1), Kind::kInteger, {}, LevelNumber(alert.level)},
      {ObjectOid(enterprise, 2), Kind::kUnsigned, {}, alert.controller},
      {ObjectOid(enterprise, 3), Kind::kOctets, DateAndTime(alert.time), 0},
      {ObjectOid(enterprise, 4), Kind::kOctets, alert.text, 0},
  };
}

std::string TrapNotifier::DateAndTime(const AlertTime& time) {
  std::string octets;
  octets += static_cast<char>((time.year >> 8) & 0xFF);
  octets += static_cast<char>(time.year & 0xFF);
  for (int field : {time.month, time.day, time.hour, time.minute, time.second}) {
    octets += static_cast<char>(field & 0xFF);
  }
  octets += '\0';  // deci-seconds
  if (time.isUtc) octets += std::string("+\0\0", 3);
  return octets;
}

uint32_t TrapNotifier::UpTimeHundredths() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.Now() - m_started);
  // TimeTicks wrap at 2^32, after some 497 days.
  return static_cast<uint32_t>(static_cast<uint64_t>(elapsed.count()) / 10);
}

int TrapNotifier::SendToAllLocked(const AlertEvent& alert) {
  TrapContent content;
  content.upTime = UpTimeHundredths();
  // enterprises . <enterprise> . 1.1.0.1
  content.trapOid = {1, 3, 6, 1, 4, 1, m_enterprise, 1, 1, 0, 1};
  content.text = alert.line;
  content.bindings = AlertBindings(alert, m_enterprise);
  int sent = 0;
  // Destination 1, 2, 3 in this order; a failure does not stop the next.
  for (size_t i = 0; i < m_destinations.size(); ++i) {
    const Destination& destination = m_destinations[i];
    if (!destination.isValid) continue;
    if (m_kinds[i] == TrapKind::kInform) {
      QueueInformLocked(i, destination.target, content);
      ++sent;
      continue;
    }
    std::string error;
    switch (m_sender.Send(destination.target, content, error)) {
      case TrapSendStatus::kSent:
        ++sent;
        break;
      case TrapSendStatus::kSessionFailed:
        WriteLine(LinePrefix(kLineError) + ("SNMP++ Session Create Fail, " + error + "\n"));
        break;
      case TrapSendStatus::kSendFailed:
      case TrapSendStatus::kNoAnswer:
        break;
    }
  }
  return sent;
}

void TrapNotifier::QueueInformLocked(size_t slot, TrapTarget target, const TrapContent& content) {
  std::unique_ptr<InformQueue>& queue = m_informs[slot];
  if (!queue) {
    queue = std::make_unique<InformQueue>(
        m_sender, [this](const std::string& line) { WriteLine(line); }, m_clock, m_informTiming);
  }
  target.kind = TrapKind::kInform;
  queue->Add(target, content);
}

void TrapNotifier::WriteLine(std::string_view line) {
  std::lock_guard<std::mutex> hold(m_outMutex);
  m_out << line;
  m_out.flush();
}

}  // namespace qv
