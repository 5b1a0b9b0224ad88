#include "service/proxy_server.h"

#include "console/config_store.h"
#include "common/line_priority.h"
#include "console/settings_layout.h"
#include "controller/controller_channel.h"
#include "mail/mail_notifier.h"
#include "notify/event_token.h"
#include "platform/usable_processors.h"
#include "service/console_port.h"
#include "service/console_print.h"
#include "service/tunnel_ports.h"
#include "tunnel/sleeper.h"

namespace qv {
namespace {

// The folder is text, never a format: a "%" in it stays a "%". The folder
// ends in "/", so the settings files get a doubled separator, which the file
// system ignores.
std::string InFolder(const std::string& folder, const char* name) {
  return folder + "/" + name;
}

}  // namespace

ProxyServer::ProxyServer(std::string programFolder)
    : ProxyServer(std::move(programFolder), std::make_unique<ServiceComponents>(), {},
                  std::cout) {}

ProxyServer::ProxyServer(std::string programFolder,
                         std::unique_ptr<ServiceComponents> components, ControllerCounter counter,
                         std::ostream& out)
    : m_programFolder(std::move(programFolder)),
      m_mainSettingsPath(InFolder(m_programFolder, "qvrlbnsvr.conf")),
      m_mailSettingsPath(InFolder(m_programFolder, "qvrlbnemail.conf")),
      m_webRootFolder(m_programFolder + "webguiroot/"),
      m_components(std::move(components)),
      m_counter(std::move(counter)),
      m_out(out) {
  // The channel is asked for (and finds the controllers) only by Init.
  if (!m_counter) m_counter = [this] { return m_components->Channel().Count(); };
  // Hand the settings paths on here: the settings store takes
  // m_mainSettingsPath and the mail notifier m_mailSettingsPath; both only
  // remember them and read the files when first needed.
  m_components->Store().SetFileName(m_mainSettingsPath);
  // The key that seals the SMTP password and the spool of event mails are
  // in the program folder too. A missing e-mail settings file hinders
  // nothing: events are then not mailed.
  m_components->SetProgramFolder(m_programFolder);
  m_components->Mail().SetFilePath(m_mailSettingsPath);
  // The error pages are "HTML/..." in the program folder.
  m_components->Web().errorPageFolder = m_programFolder;
  m_components->Web().processors = UsableProcessors();
}

ProxyServer::~ProxyServer() {
  SaveSettings();
  Stop();
  // Notification teardown: the manager joins its thread, which has been
  // told to stop, before anything it uses goes away.
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  m_notifyManager.reset();
}

int ProxyServer::Init() {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  if (m_stopped) return -1;
  ReadConsolePort();
  LoadTrapSettings();
  BuildConsoleServer();
  uint32_t count = m_counter();
  if (count > kMaxControllers) {
    ReadEventTokenSetting();
    return -1;
  }
  Print(m_out, "Find %d controller(s)\n", static_cast<int>(count));
  m_controllerCount = count;
  m_rescanMinutes = settings::GetRescanInterval(m_components->Store()).count();
  for (uint32_t index = 0; index < count; ++index) BuildTunnelServer(index);
  ReadEventTokenSetting();
  return 0;
}

int ProxyServer::Start() {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  if (m_stopped) return 0;
  // A server that cannot listen has logged why; the others still start.
  for (auto& server : m_servers) server->Start();
  {
    std::lock_guard<std::mutex> tunnels(m_tunnelMutex);
    for (auto& [index, tunnel] : m_tunnels) tunnel.server->Start();
  }
  StartMail();
  StartNotification();
  return 0;
}

int ProxyServer::Stop() {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  m_stopped = true;
  StopServers();
  StopNotification();
  StopMail();
  return 0;
}

size_t ProxyServer::ServerCount() const {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  std::lock_guard<std::mutex> tunnels(m_tunnelMutex);
  return m_servers.size() + m_tunnels.size();
}

bool ProxyServer::ShowsProgressSince(Clock::TimePoint since) const {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  for (const auto& server : m_servers) {
    if (!server->ShowsProgressSince(since)) return false;
  }
  {
    std::lock_guard<std::mutex> tunnels(m_tunnelMutex);
    for (const auto& [index, tunnel] : m_tunnels) {
      if (!tunnel.server->ShowsProgressSince(since)) return false;
    }
  }
  return !m_notifyManager || m_notifyManager->ShowsProgressSince(since);
}

std::string ProxyServer::MoveTunnel(uint32_t index, uint16_t port) {
  std::lock_guard<std::mutex> hold(m_tunnelMutex);
  if (m_tunnelsClosed) return "The service is stopping; port " + std::to_string(port) +
                              " is not served.";
  ReapRetired();
  if (std::string conflict = ConsolePortConflict(port); !conflict.empty()) return conflict;
  TunnelPorts ports = Tunnels();
  std::unique_ptr<ConnectionServer> server = ports.MakeServer(index, port);
  if (server && server->Start() != 0) {
    const std::string cause = server->ListenFailure();
    return "Port " + std::to_string(port) + " cannot be served: " +
           (cause.empty() ? std::string("it cannot be listened on") : cause);
  }
  auto old = m_tunnels.find(index);
  if (old != m_tunnels.end()) {
    old->second.server->StopAccepting();
    m_retired.push_back(std::move(old->second.server));
    m_tunnels.erase(old);
  }
  if (server) m_tunnels[index] = Tunnel{std::move(server), port};
  Print(m_out, "Controller%d WEB GUI runs on port %d\n", static_cast<int>(index),
        static_cast<int>(port));
  return {};
}

std::string ProxyServer::ConsolePortConflict(uint16_t port) {
  const std::string text = "Port " + std::to_string(port) + " is already used by the ";
  if (port == m_consolePort) return text + "console.";
  if (m_consoleHttpsPort != 0 && port == m_consoleHttpsPort) return text + "HTTPS console.";
  return {};
}

void ProxyServer::Reload() {
  if (!ReloadSettings()) return;
  // Outside the lifecycle lock: a rescan may take a while, and neither the
  // watchdog's look at the threads nor a stop may wait for it (it takes
  // the tunnels' lock only, and finds them closed after a stop).
  Print(m_out, "%s\n", Rescan().c_str());
}

bool ProxyServer::ReloadSettings() {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  if (m_stopped) return false;
  Print(m_out, "Reloading the settings\n");
  std::string cause;
  if (!m_components->Store().Reload(&cause)) {
    Print(m_out, "%sSettings file %s not read again (%s); the settings stay as they were\n",
          LinePrefix(kLineWarning), m_mainSettingsPath.c_str(), cause.c_str());
    return false;
  }
  // The trap notifier's destinations and levels; the e-mail settings are
  // read afresh by every mail anyway.
  m_components->Traps().LoadSettings();
  ReloadConsoleSettings();
  for (uint32_t index = 0; index < m_controllerCount.load(); ++index) {
    // A gone controller gets its tunnel back, on its ports, when found again.
    if (m_components->Channel().IsPresent(index)) ReloadTunnelPort(index);
  }
  m_rescanMinutes = settings::GetRescanInterval(m_components->Store()).count();
  Print(m_out, "Settings reloaded\n");
  return true;
}

void ProxyServer::ReloadConsoleSettings() {
  // The console's servers (HTTP and HTTPS) are read at start and kept: a
  // page that reloads the service must not lose its own connection.
  const struct {
    const char* setting;
    uint16_t wanted;
    uint16_t served;
  } ports[] = {
      {settings::kConfigPort, settings::GetConfigPort(m_components->Store()), m_consolePort},
      {settings::kConsoleHttpsPort, settings::GetConsoleHttpsPort(m_components->Store()),
       m_consoleHttpsPort},
  };
  for (const auto& port : ports) {
    if (port.wanted == port.served) continue;
    Print(m_out, "%sSetting %s %d is not applied: the console keeps port %d until the service "
          "restarts\n", LinePrefix(kLineWarning), port.setting, static_cast<int>(port.wanted),
          static_cast<int>(port.served));
  }
}

uint16_t ProxyServer::ServedPort(uint32_t index) const {
  std::lock_guard<std::mutex> hold(m_tunnelMutex);
  auto tunnel = m_tunnels.find(index);
  return tunnel == m_tunnels.end() ? 0 : tunnel->second.port;
}

void ProxyServer::ReloadTunnelPort(uint32_t index) {
  uint16_t httpPort = 0;
  uint16_t cliPort = 0;
  TunnelPorts ports = Tunnels();
  ports.GetControllerPorts(index, &httpPort, &cliPort);
  const uint16_t served = ServedPort(index);
  if (httpPort == served || (served == 0 && (httpPort == 0 || httpPort == 0xFFFF))) return;
  const std::string refusal = MoveTunnel(index, httpPort);
  if (refusal.empty()) {
    Print(m_out, "Controller %d now serves port %d (it served %d)\n", static_cast<int>(index),
          static_cast<int>(httpPort), static_cast<int>(served));
    return;
  }
  // The setting goes back to what is served, so that the file, the page and
  // the next start agree with what runs.
  m_components->Store().SetShort(settings::ControllerPath(index).c_str(), settings::kHttpPort,
                                 served);
  Print(m_out, "%sController %d keeps port %d: %s\n", LinePrefix(kLineError),
        static_cast<int>(index), static_cast<int>(served), refusal.c_str());
}

std::string ProxyServer::Rescan() {
  ControllerChannel& channel = m_components->Channel();
  const ControllerChannel::RescanResult result = channel.Rescan();
  std::lock_guard<std::mutex> hold(m_tunnelMutex);
  if (m_tunnelsClosed) return "Rescan: the service is stopping.";
  ReapRetired();
  for (uint32_t index : result.gone) {
    auto tunnel = m_tunnels.find(index);
    if (tunnel == m_tunnels.end()) continue;
    tunnel->second.server->StopAccepting();
    m_retired.push_back(std::move(tunnel->second.server));
    m_tunnels.erase(tunnel);
  }
  for (uint32_t index : result.back) AddTunnel(index, true);
  for (uint32_t index : result.found) AddTunnel(index, true);
  if (channel.Count() > m_controllerCount.load()) m_controllerCount = channel.Count();
  auto count = [](size_t n, const char* what) {
    return n == 0 ? std::string("none ") + what
                  : std::to_string(n) + (n == 1 ? " controller " : " controllers ") + what;
  };
  std::string summary = "Rescan: " + count(result.found.size() + result.back.size(), "found") +
                        ", " + count(result.gone.size(), "gone") + ".";
  return summary;
}

void ProxyServer::RescanWhenDue(Clock::TimePoint now) {
  const int64_t minutes = m_rescanMinutes.load();
  if (m_lastRescan == Clock::TimePoint{}) m_lastRescan = now;
  if (minutes <= 0 || now - m_lastRescan < std::chrono::minutes(minutes)) return;
  m_lastRescan = now;
  const std::string summary = Rescan();
  if (summary.find("none found, none gone") == std::string::npos) {
    Print(m_out, "%s\n", summary.c_str());
  }
}

TunnelPorts ProxyServer::Tunnels() {
  return TunnelPorts(m_components->Store(), m_components->Channel(),
                     m_components->InstanceIds(), Sleeper::Real(), &m_components->Metrics());
}

void ProxyServer::AddTunnel(uint32_t index, bool start) {
  TunnelPorts ports = Tunnels();
  uint16_t httpPort = 0;
  uint16_t cliPort = 0;
  ports.GetControllerPorts(index, &httpPort, &cliPort);
  std::unique_ptr<ConnectionServer> server = ports.BuildServer(index, m_out);
  if (!server) return;
  // A port that cannot be listened on has been logged; the tunnel is kept,
  // as at start, and the next reload may move it.
  if (start) server->Start();
  m_tunnels[index] = Tunnel{std::move(server), httpPort};
}

void ProxyServer::ReapRetired() {
  std::erase_if(m_retired, [](const std::unique_ptr<ConnectionServer>& server) {
    return server->ClientCount() == 0;
  });
}

void ProxyServer::StopServers() {
  // Each server is deleted right after it has stopped: the console's, then
  // the tunnels in controller order, then those that gave up their ports.
  for (auto& server : m_servers) {
    server->Stop();
    server.reset();
  }
  m_servers.clear();
  std::lock_guard<std::mutex> tunnels(m_tunnelMutex);
  m_tunnelsClosed = true;
  for (auto& [index, tunnel] : m_tunnels) {
    tunnel.server->Stop();
    tunnel.server.reset();
  }
  m_tunnels.clear();
  for (auto& server : m_retired) {
    server->Stop();
    server.reset();
  }
  m_retired.clear();
}

void ProxyServer::ReadConsolePort() {
  // Console port: "/root" configport (7402 when missing, not written back);
  // HTTPS port: "/root" consolehttpsport (7403 when missing, written back).
  m_consolePort = settings::GetConfigPort(m_components->Store());
  m_consoleHttpsPort = settings::GetConsoleHttpsPort(m_components->Store());
}

void ProxyServer::LoadTrapSettings() {
  // The trap notifier's set-trap-client (and invalid-address) lines come
  // before the console server's line.
  m_components->Traps().LoadSettings();
}

void ProxyServer::BuildConsoleServer() {
  // Console port: the console's server is the first entry of m_servers; then
  // "Configuration server runs on port %d\n". Its HTTPS server, if any,
  // comes next, sharing its handler.
  ConsoleServerSetup setup;
  setup.port = m_consolePort;
  setup.httpsPort = m_consoleHttpsPort;
  setup.programFolder = m_programFolder;
  setup.webRoot = m_webRootFolder;
  setup.addressFile = InFolder(m_programFolder, settings::kConsoleAddressFileName);
  setup.accounts = &m_components->Accounts();
  setup.controllerCount = m_counter;
  setup.controllerAnswering = [this](uint32_t index) {
    return m_components->Channel().IsAnswering(index);
  };
  setup.applyTunnelPort = [this](uint32_t index, uint16_t port) { return MoveTunnel(index, port); };
  setup.rescanControllers = [this] { return Rescan(); };
  for (auto& server : BuildConsoleServers(setup, *m_components, m_out)) {
    m_servers.push_back(std::move(server));
  }
}

void ProxyServer::BuildTunnelServer(uint32_t controllerIndex) {
  // Tunnel ports: read (and default) the controller's httpport and cliport;
  // unless the port is 0 or 65535, a listener on it (on the listen address), a
  // tunnel handler and a ConnectionServer (this controller index, buffer ID
  // 2) kept with the tunnels; then "Controller%d WEB GUI runs on port %d\n".
  std::lock_guard<std::mutex> tunnels(m_tunnelMutex);
  AddTunnel(controllerIndex, false);
}

void ProxyServer::ReadEventTokenSetting() {
  // Read (and its default written back) before anything listens, so that
  // the settings file does not change under a client of the started console.
  m_eventToken = ReadEventToken(m_components->Store(), m_out);
}

void ProxyServer::StartNotification() {
  // Once every server runs. The manager polls the channel, hands each event
  // to the trap notifier and then the mail notifier, prints on the console
  // and sends the token of the settings file in its open records.
  if (!m_notifyManager) {
    m_notifyManager.emplace(m_components->Channel(), m_components->Traps(),
                            m_components->Mail(), m_notifyLogger,
                            m_out, m_eventToken);
    m_notifyManager->SetMetrics(&m_components->Metrics());
  }
  m_notifyManager->Start();
}

void ProxyServer::StopNotification() {
  // Ends the manager's pause at once; its thread is joined by the destructor.
  if (m_notifyManager) m_notifyManager->Stop();
}

void ProxyServer::StartMail() {
  // Delivers what an earlier run left queued, then each event's mail.
  m_components->Mail().Start();
}

void ProxyServer::StopMail() {
  // Joined here: a session under way is cut at its next step.
  m_components->Mail().Stop();
}

void ProxyServer::SaveSettings() {
  // Tunnel ports: save the settings store if anything is left unsaved.
  m_components->Store().SaveIfDirty();
}

}  // namespace qv
