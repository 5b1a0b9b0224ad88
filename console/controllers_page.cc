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

// What a request did to the ports.
struct PortOutcome {
  bool stored = false;
  std::string rangeError;              // one message for every value out of range
  std::vector<std::string> refusals;   // one per port refused, with its cause
  std::vector<std::string> serving;    // one per port applied at once
};

std::string PortText(uint32_t port) { return "Port " + std::to_string(port); }

// The web-interface ports of each found controller: the stored one and the
// one the request asks for (when in range; else the stored one again). Both
// count as taken while the request is applied: a port moves from one
// controller to another only in two requests, so that no listener is asked
// to bind a port that another tunnel still holds.
struct HttpPorts {
  int32_t stored = 0;
  int32_t wanted = 0;
};

std::vector<HttpPorts> HttpPortsOf(const HttpRequest& request, uint32_t count,
                                   ConfigStore& store) {
  std::vector<HttpPorts> ports(count);
  for (uint32_t index = 0; index < count; ++index) {
    uint16_t stored = 0;
    const std::string path = settings::ControllerPath(index);
    if (store.GetShort(path.c_str(), settings::kHttpPort, &stored)) ports[index].stored = stored;
    ports[index].wanted = ports[index].stored;
  }
  for (const auto& [name, value] : request.m_params) {
    if (!name.starts_with(kPortParameters[1].prefix)) continue;
    const int index = ParseIndexSuffix(name);
    const int32_t port = ReadDecimalPort(value);
    if (index < 0 || static_cast<uint32_t>(index) >= count || port < 1 || port > 65535) continue;
    ports[static_cast<size_t>(index)].wanted = port;
  }
  return ports;
}

// Why controller `index` cannot have web-interface port `port` beside the
// other controllers' (empty: it can).
std::string OtherControllersConflict(uint32_t index, int32_t port,
                                     const std::vector<HttpPorts>& ports) {
  for (uint32_t other = 0; other < ports.size(); ++other) {
    if (other != index && (ports[other].stored == port || ports[other].wanted == port)) {
      return PortText(static_cast<uint32_t>(port)) + " is already used by controller " +
             std::to_string(other) + ".";
    }
  }
  return {};
}

// Stores one port parameter of a found controller (the ports of one that
// was not found are ignored: nothing serves them, and storing them would
// let any request grow the settings file without end).
void ApplyPortParameter(const PortParameter& row, uint32_t index, int32_t port,
                        const std::vector<HttpPorts>& wanted,
                        const ControllersPageSources& sources, PortOutcome& outcome) {
  ConfigStore& store = *sources.store;
  const std::string path = settings::ControllerPath(index);
  if (row.setting == settings::kHttpPort) {
    uint16_t current = 0;
    const bool changed = !store.GetShort(path.c_str(), row.setting, &current) ||
                         current != static_cast<uint16_t>(port);
    // A port sent back unchanged (the form sends every controller's) is no
    // change: the other ports are judged against it, not it against them.
    std::string refusal = changed ? OtherControllersConflict(index, port, wanted) : "";
    if (refusal.empty() && changed && sources.applyTunnelPort) {
      refusal = sources.applyTunnelPort(index, static_cast<uint16_t>(port));
      if (refusal.empty()) {
        outcome.serving.push_back(PortText(static_cast<uint32_t>(port)) + " of controller " +
                                  std::to_string(index) + " is serving.");
      }
    }
    if (!refusal.empty()) {
      outcome.refusals.push_back(refusal);
      return;
    }
  }
  store.SetShort(path.c_str(), row.setting, static_cast<uint16_t>(port));
  outcome.stored = true;
}

PortOutcome ApplyPortParameters(const HttpRequest& request, uint32_t controllerCount,
                                const ControllersPageSources& sources) {
  PortOutcome outcome;
  const std::vector<HttpPorts> wanted = HttpPortsOf(request, controllerCount, *sources.store);
  for (const auto& [name, value] : request.m_params) {
    for (const PortParameter& row : kPortParameters) {
      if (name.compare(0, row.prefix.size(), row.prefix) != 0) continue;
      const int index = ParseIndexSuffix(name);
      if (index < 0 || static_cast<uint32_t>(index) >= controllerCount) continue;
      const int32_t port = ReadDecimalPort(value);
      if (port < 1 || port > 65535) {
        outcome.rangeError = kPortRangeMessage;
        continue;
      }
      ApplyPortParameter(row, static_cast<uint32_t>(index), port, wanted, sources, outcome);
    }
  }
  return outcome;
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
  if (request.m_params.contains(kRescanParameter)) return true;
  for (const PortParameter& row : kPortParameters) {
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

  // Before the list is built, so that it shows what the rescan found. Only
  // a POST rescans: a link or a reload of the page must not.
  std::string rescanned;
  if (sources.rescanControllers && request.m_method == kMethodPost &&
      request.m_params.contains(kRescanParameter)) {
    rescanned = sources.rescanControllers();
  }
  const uint32_t count = sources.controllerCount ? sources.controllerCount() : 0;
  // Every value the page changes is written with one save.
  ConfigStore::DeferredSave oneSave(*sources.store);
  const PortOutcome outcome = ApplyPortParameters(request, count, sources);
  AppendControllers(root, count, *sources.store, sources.controllerAnswering);
  const bool saved = oneSave.Finish();
  std::string address = HostPartOf(request.m_host);
  if (address.empty()) address = sources.localAddress ? sources.localAddress() : "127.0.0.1";
  PageDocument::AppendTextElement(root, "ip", address);
  if (sources.rescanControllers) PageDocument::AppendTextElement(root, kRescanParameter, "");

  page->AddMessage(kMessageInfo, rescanned);
  page->AddMessage(kMessageError, outcome.rangeError);
  for (const std::string& refusal : outcome.refusals) page->AddMessage(kMessageError, refusal);
  for (const std::string& serving : outcome.serving) page->AddMessage(kMessageInfo, serving);
  const bool clean = outcome.rangeError.empty() && outcome.refusals.empty();
  if (!saved) {
    page->AddMessage(kMessageError, kSettingsNotSavedMessage);
  } else if (clean && outcome.stored && !sources.applyTunnelPort &&
             AcceptsHtml(request.m_accept)) {
    page->AddMessage(kMessageInfo, kPortsSavedMessage);
  }
  return page;
}

}  // namespace qv
