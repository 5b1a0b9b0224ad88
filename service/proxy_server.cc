#include "service/proxy_server.h"

#include "common/dotted_ipv4.h"
#include "console/config_store.h"
#include "common/line_priority.h"
#include "console/settings_layout.h"
#include "controller/controller_channel.h"
#include "mail/mail_notifier.h"
#include "notify/event_token.h"
#include "notify/found_controller_memory.h"
#include "platform/local_address.h"
#include "platform/usable_processors.h"
#include "service/console_port.h"
#include "service/console_print.h"
#include "service/listen_address_wait.h"
#include "service/server_move.h"
#include "service/tunnel_ports.h"
#include "tunnel/sleeper.h"
#include "tunnel/tunnel_handler.h"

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

int ProxyServer::Init(const std::function<void()>& waitStep) {
  std::unique_lock<std::mutex> hold(m_lifecycleMutex);
  if (m_stopped) return -1;
  // The waits for listen addresses let go of the lock: a reload then must
  // not build what Init is about to.
  m_initializing = true;
  const int result = InitLocked(hold, waitStep);
  m_initializing = false;
  return result;
}

int ProxyServer::InitLocked(std::unique_lock<std::mutex>& hold,
                            const std::function<void()>& waitStep) {
  ReadConsolePort();
  LoadTrapSettings();
  // A stop ends the wait for a listen address at once: it takes the
  // lifecycle lock while the wait has let go of it.
  ListenAddressWait addresses(m_components->Store(), IsInterfaceAddress, Clock::Real(), m_out,
                              m_components->ListenAddressWaitLimit());
  const ListenAddressWait::Pause pause = [&](std::chrono::milliseconds length) {
    if (waitStep) waitStep();
    m_stopChanged.wait_for(hold, length, [this] { return m_stopped; });
    return !m_stopped;
  };
  if (!addresses.WaitFor(settings::kRootPath, pause)) return -1;
  BuildConsoleServer();
  uint32_t count = m_counter();
  if (count > kMaxControllers) {
    ReadEventTokenSetting();
    return -1;
  }
  Print(m_out, "Find %d controller(s)\n", static_cast<int>(count));
  m_controllerCount = count;
  m_rescanMinutes = settings::GetRescanInterval(m_components->Store()).count();
  for (uint32_t index = 0; index < count; ++index) {
    if (!addresses.WaitFor(settings::ControllerPath(index), pause)) return -1;
  }
  for (uint32_t index = 0; index < count; ++index) BuildTunnelServer(index);
  ReadEventTokenSetting();
  return 0;
}

int ProxyServer::Start() {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  if (m_stopped) return 0;
  // A server that cannot listen has logged why; the others still start.
  if (m_console) m_console->Start();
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
  m_stopChanged.notify_all();
  StopServers();
  StopNotification();
  StopMail();
  return 0;
}

size_t ProxyServer::ServerCount() const {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  std::lock_guard<std::mutex> tunnels(m_tunnelMutex);
  return (m_console ? m_console->Count() : 0) + m_tunnels.size();
}

bool ProxyServer::ShowsProgressSince(Clock::TimePoint since) const {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  if (m_console && !m_console->ShowsProgressSince(since)) return false;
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
  auto tunnel = m_tunnels.find(index);
  return MoveTunnelTo(index, port,
                      tunnel != m_tunnels.end() ? tunnel->second.address
                                                : Tunnels().ReadListenAddress(index));
}

std::string ProxyServer::MoveTunnelTo(uint32_t index, uint16_t port, uint32_t address) {
  if (m_tunnelsClosed) return "The service is stopping; port " + std::to_string(port) +
                              " is not served.";
  ReapRetired();
  if (std::string conflict = ConsolePortConflict(port); !conflict.empty()) return conflict;
  TunnelPorts ports = Tunnels();
  auto old = m_tunnels.find(index);
  const bool hadTunnel = old != m_tunnels.end();
  Tunnel moved{nullptr, port, address, settings::GetTunnelIdleLimit(m_components->Store(), index),
               nullptr};
  std::unique_ptr<ConnectionServer> server = hadTunnel ? std::move(old->second.server) : nullptr;
  TunnelHandler* againHandler = nullptr;
  const bool samePort = hadTunnel && old->second.port == port;
  const std::string cause = MoveServer(
      server, samePort, [&] { return ports.MakeServerOn(index, port, address, &moved.handler); },
      [&] {
        return ports.MakeServerOn(index, old->second.port, old->second.address, &againHandler);
      },
      m_retired);
  if (!cause.empty()) {
    if (hadTunnel) {
      old->second.server = std::move(server);
      if (samePort) old->second.handler = againHandler;
    }
    return "Port " + std::to_string(port) + " cannot be served: " + cause;
  }
  if (hadTunnel) m_tunnels.erase(old);
  if (server) {
    moved.server = std::move(server);
    m_tunnels[index] = std::move(moved);
  }
  Print(m_out, "Controller%d WEB GUI runs on port %d\n", static_cast<int>(index),
        static_cast<int>(port));
  return {};
}

std::string ProxyServer::TunnelUse(uint16_t port) const {
  for (const auto& [index, tunnel] : m_tunnels) {
    if (tunnel.port == port) {
      return "Port " + std::to_string(port) + " is already used by controller " +
             std::to_string(index) + ".";
    }
  }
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
  if (m_initializing) {
    Print(m_out, "%sThe settings are not reloaded: the service is still starting\n",
          LinePrefix(kLineWarning));
    return false;
  }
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
    if (m_components->Channel().IsPresent(index)) ReloadTunnel(index);
  }
  m_rescanMinutes = settings::GetRescanInterval(m_components->Store()).count();
  Print(m_out, "Settings reloaded\n");
  return true;
}

void ProxyServer::ReloadConsoleSettings() {
  // Under the tunnels' lock: a tunnel moved from the page meanwhile is
  // judged against the console's ports as they are, and they against it.
  std::lock_guard<std::mutex> hold(m_tunnelMutex);
  if (!m_console) return;
  m_console->Reload([this](uint16_t port) { return TunnelUse(port); });
  m_consolePort = m_console->Port();
  m_consoleHttpsPort = m_console->HttpsPort();
}

void ProxyServer::ReloadTunnel(uint32_t index) {
  TunnelPorts ports = Tunnels();
  uint16_t httpPort = 0;
  uint16_t cliPort = 0;
  ports.GetControllerPorts(index, &httpPort, &cliPort);
  ConfigStore& store = m_components->Store();
  const std::string path = settings::ControllerPath(index);
  std::lock_guard<std::mutex> hold(m_tunnelMutex);
  auto found = m_tunnels.find(index);
  const bool served = found != m_tunnels.end();
  const uint16_t servedPort = served ? found->second.port : 0;
  const uint32_t servedAddress = served ? found->second.address : 0;
  const std::string before = served ? PlaceText(servedPort, servedAddress) : "no port";
  auto putBackAddress = [&] {
    store.SetString(path.c_str(), settings::kListenAddress,
                    DottedIpv4Text(servedAddress).c_str());
  };
  std::string why;
  std::optional<uint32_t> address =
      settings::ReadListenAddress(store, path, IsInterfaceAddress, &why);
  if (!address && served) {
    Print(m_out, "%sController %d keeps %s: %s\n", LinePrefix(kLineError),
          static_cast<int>(index), before.c_str(), why.c_str());
    putBackAddress();
  }
  if (served) {
    Tunnel& tunnel = found->second;
    const std::chrono::milliseconds limit = settings::GetTunnelIdleLimit(store, index);
    if (limit != tunnel.idleLimit && tunnel.handler != nullptr) {
      tunnel.handler->SetIdleLimit(limit);
      Print(m_out, "Controller %d now ends streams idle for %lld s (it ended them after %lld s)\n",
            static_cast<int>(index), WholeSeconds(limit), WholeSeconds(tunnel.idleLimit));
      tunnel.idleLimit = limit;
    }
  }
  const uint32_t wanted = address.value_or(servedAddress);
  if (served ? httpPort == servedPort && wanted == servedAddress
             : httpPort == 0 || httpPort == 0xFFFF) {
    return;
  }
  const std::string refusal = MoveTunnelTo(index, httpPort, wanted);
  if (refusal.empty()) {
    Print(m_out, "Controller %d now serves %s (it served %s)\n", static_cast<int>(index),
          PlaceText(httpPort, wanted).c_str(), before.c_str());
    return;
  }
  // The settings go back to what is served, so that the file, the page and
  // the next start agree with what runs.
  if (httpPort != servedPort) store.SetShort(path.c_str(), settings::kHttpPort, servedPort);
  if (wanted != servedAddress && served) putBackAddress();
  Print(m_out, "%sController %d keeps %s: %s\n", LinePrefix(kLineError),
        static_cast<int>(index), before.c_str(), refusal.c_str());
}

std::string ProxyServer::Rescan(const ControllerChannel::RescanStep& step) {
  ControllerChannel& channel = m_components->Channel();
  const ControllerChannel::RescanResult result = channel.Rescan(step);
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
  // Before the first start has compared and remembered what it found, the
  // start remembers these too.
  if (!result.found.empty() && m_foundRemembered.load()) {
    FoundControllerMemory(m_components->Store()).Save(FoundIdentities());
  }
  auto count = [](size_t n, const char* what) {
    return n == 0 ? std::string("none ") + what
                  : std::to_string(n) + (n == 1 ? " controller " : " controllers ") + what;
  };
  std::string summary = "Rescan: " + count(result.found.size() + result.back.size(), "found") +
                        ", " + count(result.gone.size(), "gone") + ".";
  return summary;
}

void ProxyServer::RescanWhenDue(Clock::TimePoint now,
                                const ControllerChannel::RescanStep& step) {
  const int64_t minutes = m_rescanMinutes.load();
  if (m_lastRescan == Clock::TimePoint{}) m_lastRescan = now;
  if (minutes <= 0 || now - m_lastRescan < std::chrono::minutes(minutes)) return;
  m_lastRescan = now;
  const std::string summary = Rescan(step);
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
  Tunnel tunnel{nullptr, httpPort, 0, settings::GetTunnelIdleLimit(m_components->Store(), index),
                nullptr};
  // The listen address is read (and a useless one noticed) only for a port
  // that is served.
  if (httpPort != 0 && httpPort != 0xFFFF) {
    tunnel.address = ports.ReadListenAddress(index);
    tunnel.server = ports.MakeServerOn(index, httpPort, tunnel.address, &tunnel.handler);
  }
  Print(m_out, "Controller%d WEB GUI runs on port %d\n", static_cast<int>(index),
        static_cast<int>(httpPort));
  if (!tunnel.server) return;
  // A port that cannot be listened on has been logged; the tunnel is kept,
  // as at start, and the next reload may move it.
  if (start) tunnel.server->Start();
  m_tunnels[index] = std::move(tunnel);
}

void ProxyServer::ReapRetired() {
  std::erase_if(m_retired, [](const std::unique_ptr<ConnectionServer>& server) {
    return server->ClientCount() == 0;
  });
}

void ProxyServer::StopServers() {
  // Each server is deleted right after it has stopped: the console's, then
  // the tunnels in controller order, then those that gave up their ports.
  if (m_console) {
    m_console->Stop();
    m_console.reset();
  }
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
  m_components->Traps().SetSealer(&m_components->Sealer());
  m_components->Traps().LoadSettings();
}

void ProxyServer::BuildConsoleServer() {
  // Console port: the console's servers (ConsoleServers); first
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
  m_console = std::make_unique<ConsoleServers>(std::move(setup), *m_components, m_out);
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
    RememberFoundControllers();
  }
  m_notifyManager->Start();
}

void ProxyServer::RememberFoundControllers() {
  // A controller found at the last start that is not found now is one
  // error alert, raised once the servers run; then this start's finds are
  // remembered instead.
  // Under the tunnels' lock, as a rescan's update of the memory.
  std::lock_guard<std::mutex> hold(m_tunnelMutex);
  const std::vector<ControllerIdentity> found = FoundIdentities();
  FoundControllerMemory memory(m_components->Store());
  for (AlertEvent& alert : FoundControllerMemory::MissingAlerts(
           memory.Load(), found, UtcAlertTime(std::chrono::system_clock::now()))) {
    m_notifyManager->RaiseAlert(std::move(alert));
  }
  memory.Save(found);
  m_foundRemembered = true;
}

std::vector<ControllerIdentity> ProxyServer::FoundIdentities() {
  ControllerChannel& channel = m_components->Channel();
  std::vector<ControllerIdentity> found;
  for (uint32_t index = 0; index < channel.Count(); ++index) {
    found.push_back(channel.Identity(index));
  }
  return found;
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
