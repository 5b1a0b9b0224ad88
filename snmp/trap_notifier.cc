#include "snmp/trap_notifier.h"

#include <cstdio>

#include "common/line_priority.h"
#include "common/service_metrics.h"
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

// The address text as a console line may show it: control bytes become
// "\xHH", so a text from the page cannot start a line of its own.
std::string Printable(std::string_view text) {
  std::string shown;
  for (unsigned char byte : text) {
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

}  // namespace

TrapNotifier::TrapNotifier(ConfigStore& store, TrapSender& sender,
                           std::ostream& out)
    : m_store(store), m_sender(sender), m_out(out) {}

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
    WriteLine("Set trap client " + Printable(address) + " " +
              std::to_string(port) + "\r\n");
    SetTrapClient(n, address, port, nullptr);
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
              "Invalid Address: " + Printable(text) + " \n");
    return -1;
  }
  destination.isValid = true;
  destination.target.address = *parsed;
  destination.target.port = port != 0 ? port : kStandardTrapPort;
  destination.target.community = community ? community : m_community;
  return 0;
}

void TrapNotifier::SetLevelFlags(uint8_t flags) {
  CriticalLock::Holder hold(m_lock);
  m_levelFlags = flags;
}

void TrapNotifier::SendTrap(int level, const char* text) {
  CriticalLock::Holder hold(m_lock);
  uint8_t bit = LevelBit(level);
  if (bit == 0 || (m_levelFlags & bit) == 0) return;
  SendToAllLocked(text ? text : "");
}

int TrapNotifier::SendTestTrap(const std::string& text) {
  CriticalLock::Holder hold(m_lock);
  return SendToAllLocked(text);
}

int TrapNotifier::SendToAllLocked(std::string_view text) {
  TrapContent content;
  // enterprises . <enterprise> . 1.1.0.1
  content.trapOid = {1, 3, 6, 1, 4, 1, m_enterprise, 1, 1, 0, 1};
  content.text.assign(text);
  int sent = 0;
  int number = 0;
  // Destination 1, 2, 3 in this order; a failure does not stop the next.
  for (const Destination& destination : m_destinations) {
    ++number;
    if (!destination.isValid) continue;
    std::string error;
    const TrapSendStatus status = m_sender.Send(destination.target, content, error);
    if (m_metrics != nullptr) m_metrics->CountTrap(number, status == TrapSendStatus::kSent);
    switch (status) {
      case TrapSendStatus::kSent:
        ++sent;
        break;
      case TrapSendStatus::kSessionFailed:
        WriteLine(LinePrefix(kLineError) + ("SNMP++ Session Create Fail, " + error + "\n"));
        break;
      case TrapSendStatus::kSendFailed:
        break;
    }
  }
  return sent;
}

void TrapNotifier::WriteLine(std::string_view line) {
  m_out << line;
  m_out.flush();
}

}  // namespace qv
