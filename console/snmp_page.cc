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
constexpr std::string_view kKindPrefix = "trap_kind_";
constexpr char kCommunityParam[] = "trap_community";
// The sealer seals at most this many bytes.
constexpr size_t kMaxSealedCommunity = 63;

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

// The destination's kind; a missing or unknown one is shown as the default
// (and not written back: the notifier uses the default for it too).
std::string StoredKind(ConfigStore& store, const std::string& path) {
  char kind[settings::kTrapKindBufferSize] = {};
  if (!store.GetString(path.c_str(), settings::kTrapKind, kind, sizeof(kind))) {
    return settings::kTrapKindTrap;
  }
  for (const char* known : {settings::kTrapKindInform, settings::kTrapKindV3Trap,
                            settings::kTrapKindV3Inform}) {
    if (std::string_view(kind) == known) return known;
  }
  return settings::kTrapKindTrap;
}

std::string StoredText(ConfigStore& store, const std::string& path, const char* name) {
  char text[settings::kTrapSecretBufferSize] = {};
  if (!store.GetString(path.c_str(), name, text, sizeof(text))) return "";
  return text;
}

// The destination's SNMPv3 user and protocol, and whether each pass phrase
// is stored; never a pass phrase.
void AppendUsm(TiXmlElement* client, ConfigStore& store, const std::string& path) {
  TiXmlElement* usm = PageDocument::AppendElement(client, "usm");
  usm->SetAttribute("user", StoredText(store, path, settings::kTrapUser).c_str());
  const std::string auth = StoredText(store, path, settings::kTrapAuth);
  usm->SetAttribute("auth", auth == "SHA-512" ? "SHA-512" : "SHA-256");
  usm->SetAttribute("authpass",
                    StoredText(store, path, settings::kTrapAuthPass).empty() ? "none" : "stored");
  usm->SetAttribute("privpass",
                    StoredText(store, path, settings::kTrapPrivPass).empty() ? "none" : "stored");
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
  // A trap is an effect outside this machine: only a form's POST sends one
  // (a GET, such as a link or a prefetch, shows the page).
  if (func == kTestTrapFunc) return request.m_method == kMethodPost;
  return LookupCgiCode(func) == kCgiSetSnmp;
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
    PageDocument::AppendTextElement(client, "kind", StoredKind(m_store, path));
    AppendUsm(client, m_store, path);
    // Whether it has a community of its own; never the community itself.
    PageDocument::AppendElement(client, "community")
        ->SetAttribute("stored",
                       StoredText(m_store, path, settings::kTrapCommunity).empty() ? "no" : "yes");
  }
  // Whether a community of its own is stored; never the community itself.
  TiXmlElement* community = PageDocument::AppendElement(snmp, "community");
  char stored[settings::kTrapCommunityBufferSize] = {};
  const bool hasCommunity = m_store.GetString(settings::kTrapPath, settings::kTrapCommunity,
                                              stored, sizeof(stored)) &&
                            stored[0] != '\0';
  community->SetAttribute("stored", hasCommunity ? "yes" : "no");
  // The engine ID of the SNMPv3 traps, once made: the receiver's users are
  // made for it.
  char engineId[2 * 32 + 1] = {};
  if (m_store.GetString(settings::kTrapPath, settings::kTrapEngineId, engineId,
                        sizeof(engineId)) &&
      engineId[0] != '\0') {
    PageDocument::AppendTextElement(snmp, "engineid", engineId);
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
  ApplyCommunity(request, errorText);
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
  ApplyKind(request, index, path, errorText);
  ApplyDestinationCommunity(request, index, path, errorText);
  return true;
}

void SnmpPage::ApplyDestinationCommunity(const HttpRequest& request, int index,
                                         const std::string& path, std::string& errorText) {
  std::string community;
  // An empty field keeps the stored community: the page never shows it.
  if (!request.GetParameter(std::string(kCommunityParam) + "_" + std::to_string(index),
                            community) ||
      community.empty()) {
    return;
  }
  if (community.size() > kMaxSealedCommunity || HasControlByte(community)) {
    errorText = kInvalidDestinationCommunityMessage;
    return;
  }
  const std::optional<std::string> sealed =
      m_sealer ? m_sealer->Seal(community) : std::nullopt;
  if (!sealed) {
    errorText = kCommunityNotSealedMessage;
    return;
  }
  m_store.SetString(path.c_str(), settings::kTrapCommunity, sealed->c_str());
  m_traps.SetDestinationCommunity(index, community);
}

void SnmpPage::ApplyKind(const HttpRequest& request, int index, const std::string& path,
                         std::string& errorText) {
  std::string kind;
  if (!request.GetParameter(std::string(kKindPrefix) + std::to_string(index), kind)) return;
  const bool isV3 = kind == settings::kTrapKindV3Trap || kind == settings::kTrapKindV3Inform;
  if (kind != settings::kTrapKindTrap && kind != settings::kTrapKindInform && !isV3) {
    errorText = kUnknownKindMessage;
    return;
  }
  if (isV3 && !ApplyUsm(request, index, path, errorText)) return;
  m_store.SetString(path.c_str(), settings::kTrapKind, kind.c_str());
  m_traps.SetTrapKind(index, kind);
}

bool SnmpPage::ApplyUsm(const HttpRequest& request, int index, const std::string& path,
                        std::string& errorText) {
  const std::string suffix = "_" + std::to_string(index);
  auto param = [&](const char* name) {
    std::string value;
    request.GetParameter(name + suffix, value);
    return value;
  };
  std::string user = param("trap_user");
  std::string auth = param("trap_auth");
  if (auth.empty()) auth = "SHA-256";
  const std::string priv = param("trap_priv");
  if ((auth != "SHA-256" && auth != "SHA-512") || (!priv.empty() && priv != "AES-128")) {
    errorText = kWeakSecurityMessage;
    return false;
  }
  if (m_sealer == nullptr) {
    errorText = kNotSealedMessage;
    return false;
  }
  // An empty pass phrase field keeps the stored one: the page never shows it.
  auto phrase = [&](const char* field, const char* stored) {
    std::string value = param(field);
    if (!value.empty()) return value;
    return m_sealer->Open(StoredText(m_store, path, stored));
  };
  const std::string authPass = phrase("trap_authpass", settings::kTrapAuthPass);
  const std::string privPass = phrase("trap_privpass", settings::kTrapPrivPass);
  // 8 is the least the SNMP library makes a key of; 63 the most the sealer
  // seals.
  auto usable = [](const std::string& text, size_t least, size_t most) {
    return text.size() >= least && text.size() <= most && !HasControlByte(text);
  };
  if (!usable(user, 1, 32) || !usable(authPass, 8, 63) || !usable(privPass, 8, 63)) {
    errorText = kIncompleteUsmMessage;
    return false;
  }
  const std::optional<std::string> sealedAuth = m_sealer->Seal(authPass);
  const std::optional<std::string> sealedPriv = m_sealer->Seal(privPass);
  if (!sealedAuth || !sealedPriv) {
    errorText = kNotSealedMessage;
    return false;
  }
  m_store.SetString(path.c_str(), settings::kTrapUser, user.c_str());
  m_store.SetString(path.c_str(), settings::kTrapAuth, auth.c_str());
  m_store.SetString(path.c_str(), settings::kTrapAuthPass, sealedAuth->c_str());
  m_store.SetString(path.c_str(), settings::kTrapPrivPass, sealedPriv->c_str());
  if (m_traps.SetUsm(index, user, auth, authPass, privPass) != 0) {
    errorText = kIncompleteUsmMessage;
  }
  return true;
}

void SnmpPage::ApplyCommunity(const HttpRequest& request, std::string& errorText) {
  std::string community;
  // An empty field keeps the stored community: the page never shows it.
  if (!request.GetParameter(kCommunityParam, community) || community.empty()) return;
  if (community.size() >= settings::kTrapCommunityBufferSize || HasControlByte(community)) {
    errorText = kInvalidCommunityMessage;
    return;
  }
  m_store.SetString(settings::kTrapPath, settings::kTrapCommunity, community.c_str());
  m_traps.SetCommunity(community);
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
