/*
 * Takes the port parameters out of a request, puts the accepted ones into the settings store and
 * builds the XML page from what the store then holds. Because applying comes before listing, a
 * port accepted in this request already shows in its own answer. Listing can write as well, since
 * a missing port is stored as 0, so both steps run inside one deferred save. That save is finished
 * before the messages are chosen, because its result decides whether success may be reported.
 */
#include "console/controllers_page.h"

#include <algorithm>
#include <cstdio>

#include "common/read_decimal.h"
#include "console/accepts_html.h"
#include "console/cgi_names.h"
#include "console/config_store.h"
#include "console/settings_layout.h"

namespace qv {
namespace {

constexpr char kPageFile[] = "controllers.xml";
constexpr char kStylesheet[] = "controllers.xsl";
constexpr char kTitle[] = "Controller Management";

// Parameter name prefixes and the setting each one stores.
struct PortParameter {
  std::string_view prefix;
  const char* setting;
};
constexpr PortParameter kPortParameters[] = {
    {"controller_cliport", settings::kCliPort},
    {"controller_httpport", settings::kHttpPort},
};

// Far above any port and far below overflow.
constexpr int32_t kReadLimit = 1000000;

// Stores one port parameter; false when its value is not a port. The ports
// of a controller that was not found are ignored: nothing serves them, and
// storing them would let any request grow the settings file without end.
bool ApplyPortParameter(const PortParameter& row, const std::string& name,
                        const std::string& value, uint32_t controllerCount,
                        ConfigStore& store) {
  const int index = ParseIndexSuffix(name);
  // True means "no error" here, not "stored", so the caller checks the index again. With 2
  // controllers the indexes 0 and 1 pass and 2 is ignored.
  if (index < 0 || static_cast<uint32_t>(index) >= controllerCount) return true;
  const int32_t port = ReadDecimalPort(value);
  // The range check has to come before the cast to uint16_t, which would turn 65616 into port 80.
  if (port < 1 || port > 65535) return false;
  const std::string path = settings::ControllerPath(static_cast<uint32_t>(index));
  store.SetShort(path.c_str(), row.setting, static_cast<uint16_t>(port));
  return true;
}

// Whether any port parameter was stored.
bool ApplyPortParameters(const HttpRequest& request, uint32_t controllerCount,
                         ConfigStore& store, std::string& errorText) {
  bool stored = false;
  for (const auto& [name, value] : request.m_params) {
    for (const PortParameter& row : kPortParameters) {
      // Just the start of the name is compared, so controller_httpportx_1 matches too. Neither
      // prefix begins with the other, so a name matches at most one row.
      if (name.compare(0, row.prefix.size(), row.prefix) != 0) continue;
      const int index = ParseIndexSuffix(name);
      if (!ApplyPortParameter(row, name, value, controllerCount, store)) {
        // Assigned rather than appended: several rejected values give one message, and the loop
        // goes on to the remaining parameters.
        errorText = kPortRangeMessage;
      } else if (index >= 0 && static_cast<uint32_t>(index) < controllerCount) {
        // Set for an accepted port even if the store already held the same number.
        stored = true;
      }
    }
  }
  return stored;
}

// The stored port, or 0 (which is then stored) when there is none.
uint16_t StoredPort(ConfigStore& store, const std::string& path, const char* setting) {
  uint16_t port = 0;
  if (!store.GetShort(path.c_str(), setting, &port)) {
    port = 0;
    store.SetShort(path.c_str(), setting, 0);
  }
  return port;
}

void AppendControllers(TiXmlElement* root, uint32_t count, ConfigStore& store,
                       const std::function<bool(uint32_t)>& answering) {
  TiXmlElement* list = PageDocument::AppendElement(root, "controllers");
  for (uint32_t index = 0; index < count; ++index) {
    const std::string path = settings::ControllerPath(index);
    const uint16_t httpPort = StoredPort(store, path, settings::kHttpPort);
    const uint16_t cliPort = StoredPort(store, path, settings::kCliPort);
    TiXmlElement* controller = PageDocument::AppendElement(list, "controller");
    // The id is decimal while parameter names carry a hexadecimal index: controller 10 has id 10
    // but is addressed with the suffix a.
    controller->SetAttribute("id", static_cast<int>(index));
    if (answering && !answering(index)) controller->SetAttribute("answering", "no");
    PageDocument::AppendTextElement(controller, "httpport", std::to_string(httpPort));
    PageDocument::AppendTextElement(controller, "cliport", std::to_string(cliPort));
  }
}

}  // namespace

bool ChangesControllerPorts(const HttpRequest& request) {
  for (const PortParameter& row : kPortParameters) {
    // Parameters are sorted by name, so names with this prefix directly follow its lower bound and
    // looking at one entry is enough.
    auto next = request.m_params.lower_bound(std::string(row.prefix));
    if (next != request.m_params.end() && next->first.starts_with(row.prefix)) return true;
  }
  return false;
}

int32_t ReadDecimalPort(std::string_view text) {
  // Clamping happens in long long, before the narrowing cast: 4294967376 becomes 1000000, where a
  // plain cast would give 80.
  return static_cast<int32_t>(std::clamp<long long>(ReadDecimal(text), -kReadLimit, kReadLimit));
}

std::string HostPartOf(const std::string& host) {
  return host.substr(0, host.find(':'));
}

std::unique_ptr<PageDocument> BuildControllersPage(const HttpRequest& request,
                                                   const ControllersPageSources& sources) {
  auto page = std::make_unique<PageDocument>(kPageFile);
  page->AddStylesheet(kStylesheet);
  TiXmlElement* root = page->CreateRoot(kPageRootName);
  page->SetTitle(kTitle);

  std::string errorText;
  // Without a count callback there are no controllers, so port parameters are ignored.
  const uint32_t count = sources.controllerCount ? sources.controllerCount() : 0;
  // Every value the page changes is written with one save.
  ConfigStore::DeferredSave oneSave(*sources.store);
  const bool stored = ApplyPortParameters(request, count, *sources.store, errorText);
  AppendControllers(root, count, *sources.store, sources.controllerAnswering);
  const bool saved = oneSave.Finish();
  std::string address = HostPartOf(request.m_host);
  if (address.empty()) address = sources.localAddress ? sources.localAddress() : "127.0.0.1";
  PageDocument::AppendTextElement(root, "ip", address);

  page->AddMessage(kMessageError, errorText);
  if (!saved) {
    page->AddMessage(kMessageError, kSettingsNotSavedMessage);
  } else if (errorText.empty() && stored && AcceptsHtml(request.m_accept)) {
    page->AddMessage(kMessageInfo, kPortsSavedMessage);
  }
  return page;
}

}  // namespace qv
