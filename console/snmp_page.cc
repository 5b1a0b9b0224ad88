#include "console/snmp_page.h"

#include <cctype>

#include "console/cgi_names.h"
#include "console/config_store.h"
#include "console/controllers_page.h"
#include "console/settings_layout.h"

namespace qv {
namespace {

constexpr char kPageFile[] = "snmp.xml";
constexpr char kStylesheet[] = "snmp.xsl";
constexpr char kTitle[] = "SNMP Management";
constexpr std::string_view kPortPrefix = "trap_port_";
constexpr std::string_view kClientPrefix = "trap_client_";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One "%d" of sscanf: white space, an optional sign, at least one digit.
bool ScanNumber(std::string_view text, size_t& at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const size_t digits = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  return at > digits;
}

// A byte XML 1.0 cannot hold (or that would start a console line of its
// own): no address has one.
bool HasControlByte(std::string_view text) {
  for (unsigned char byte : text) {
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

void AppendLevelElements(TiXmlElement* parent, uint8_t levels) {
  if (levels & 1) PageDocument::AppendTextElement(parent, "information", " Information");
  if (levels & 2) PageDocument::AppendTextElement(parent, "warning", " Warning");
  if (levels & 4) PageDocument::AppendTextElement(parent, "error", " Error");
}

std::string StoredAddress(ConfigStore& store, const std::string& path) {
  char address[settings::kTrapAddressBufferSize] = {};
  if (!store.GetString(path.c_str(), settings::kTrapAddress, address, sizeof(address))) {
    store.SetString(path.c_str(), settings::kTrapAddress, "");
    return "";
  }
  return address;
}

uint16_t StoredPort(ConfigStore& store, const std::string& path) {
  uint16_t port = 0;
  if (!store.GetShort(path.c_str(), settings::kTrapPort, &port)) {
    port = settings::kStandardTrapPort;
    store.SetShort(path.c_str(), settings::kTrapPort, port);
  }
  return port;
}

// The value of the first parameter, in name order, whose name begins with
// `prefix`; null when there is none.
const std::string* FirstWithPrefix(const HttpRequest& request, const std::string& prefix) {
  for (auto it = request.m_params.lower_bound(prefix); it != request.m_params.end(); ++it) {
    if (!StartsWith(it->first, prefix)) break;
    return &it->second;
  }
  return nullptr;
}

}  // namespace

bool ScansAsFourNumbers(std::string_view text) {
  size_t at = 0;
  for (int number = 0; number < 4; ++number) {
    if (number > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    if (!ScanNumber(text, at)) return false;
  }
  return true;
}

SnmpPage::SnmpPage(ConfigStore& store, TrapControl& traps, std::function<std::string()> hostName)
    : m_store(store), m_traps(traps), m_hostName(std::move(hostName)) {}

std::unique_ptr<PageDocument> SnmpPage::BuildSnmpPage(const HttpRequest& request) {
  if (!ChangesSomething(request)) return ShowSnmpPage();
  std::string func;
  request.GetParameter("func", func);
  return func == kTestTrapFunc ? SendTestTrap() : SetSnmpPage(request);
}

bool SnmpPage::ChangesSomething(const HttpRequest& request) {
  std::string func;
  request.GetParameter("func", func);
  return LookupCgiCode(func) == kCgiSetSnmp || func == kTestTrapFunc;
}

std::unique_ptr<PageDocument> SnmpPage::ShowSnmpPage() {
  auto page = std::make_unique<PageDocument>(kPageFile);
  page->AddStylesheet(kStylesheet);
  TiXmlElement* root = page->CreateRoot(kPageRootName);
  page->SetTitle(kTitle);
  TiXmlElement* snmp = PageDocument::AppendElement(root, "snmp");
  for (int index = 1; index <= settings::kTrapDestinationCount; ++index) {
    TiXmlElement* client = PageDocument::AppendElement(snmp, "client");
    client->SetAttribute("id", index);
    const std::string path = settings::TrapDestinationPath(index);
    PageDocument::AppendTextElement(client, "ip", StoredAddress(m_store, path));
    PageDocument::AppendTextElement(client, "port", std::to_string(StoredPort(m_store, path)));
  }
  uint8_t levels = 0;
  if (!m_store.GetByte(settings::kTrapPath, settings::kTrapLevelFlag, &levels)) {
    levels = 0;
    m_store.SetByte(settings::kTrapPath, settings::kTrapLevelFlag, 0);
  }
  AppendLevelElements(snmp, levels);
  return page;
}

std::unique_ptr<PageDocument> SnmpPage::SetSnmpPage(const HttpRequest& request) {
  std::string errorText;
  // Every value the change stores is written with one save.
  ConfigStore::DeferredSave oneSave(m_store);
  for (auto it = request.m_params.lower_bound(std::string(kPortPrefix));
       it != request.m_params.end() && StartsWith(it->first, kPortPrefix); ++it) {
    // Destinations 1 to 3 only: any other number a request names would be
    // stored as an element of its own that no one reads, and the file
    // would grow with every such request.
    const int index = ParseIndexSuffix(it->first);
    if (index < 1 || index > settings::kTrapDestinationCount) continue;
    if (!ApplyDestination(request, index, it->second, errorText)) break;
  }
  ApplyLevels(request);
  std::unique_ptr<PageDocument> page = ShowSnmpPage();
  const bool saved = oneSave.Finish();
  page->AddMessage(kMessageError, errorText);
  if (!saved) page->AddMessage(kMessageError, kSettingsNotSavedMessage);
  return page;
}

bool SnmpPage::ApplyDestination(const HttpRequest& request, int index,
                                const std::string& portText, std::string& errorText) {
  int32_t port = 0;
  if (!portText.empty()) {
    port = ReadDecimalPort(portText);
    if (port < 1 || port > 65535) {
      errorText = kPortRangeMessage;
      return false;
    }
  }
  const std::string* address =
      FirstWithPrefix(request, std::string(kClientPrefix) + std::to_string(index));
  if (address == nullptr) return true;
  if (address->empty()) {
    port = 0;
  } else if (!ScansAsFourNumbers(*address) || HasControlByte(*address)) {
    // A control byte would be stored as a character reference that makes
    // the settings file unreadable for XML parsers (and a NUL would cut the
    // stored text short), so such an address is refused like one that does
    // not scan.
    errorText = kInvalidAddressMessage;
    return true;
  }
  const std::string path = settings::TrapDestinationPath(index);
  m_store.SetString(path.c_str(), settings::kTrapAddress, address->c_str());
  m_store.SetShort(path.c_str(), settings::kTrapPort, static_cast<uint16_t>(port));
  // The store keeps what the form scanned; the notifier is stricter (each
  // number 0 to 255, nothing after the fourth), and a destination it
  // refuses receives no trap, so the page must not show it as working.
  const int applied =
      m_traps.SetTrapClient(index, address->c_str(), static_cast<uint16_t>(port), nullptr);
  if (applied != 0 && !address->empty()) errorText = kInvalidAddressMessage;
  return true;
}

void SnmpPage::ApplyLevels(const HttpRequest& request) {
  std::string ignored;
  uint8_t levels = 0;
  if (request.GetParameter("check_info", ignored)) levels |= 1;
  if (request.GetParameter("check_warn", ignored)) levels |= 2;
  if (request.GetParameter("check_error", ignored)) levels |= 4;
  m_store.SetByte(settings::kTrapPath, settings::kTrapLevelFlag, levels);
  m_traps.SetLevelFlags(levels);
}

std::string SnmpPage::TestTrapText() const {
  const std::string host = m_hostName ? m_hostName() : std::string();
  return "Test trap from qvrlbnsvr on " + (host.empty() ? std::string("this host") : host);
}

std::unique_ptr<PageDocument> SnmpPage::SendTestTrap() {
  const int sent = m_traps.SendTestTrap(TestTrapText());
  std::unique_ptr<PageDocument> page = ShowSnmpPage();
  page->AddMessage(kMessageInfo,
                   "Test trap sent to " + std::to_string(sent) + " destination(s).");
  return page;
}

}  // namespace qv
