#include "service/proxy_server.h"

#include "console/config_store.h"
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
  if (count > kMaxControllers) return -1;
  Print(m_out, "Find %d controller(s)\n", static_cast<int>(count));
  for (uint32_t index = 0; index < count; ++index) BuildTunnelServer(index);
  return 0;
}

int ProxyServer::Start() {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  if (m_stopped) return 0;
  // A server that cannot listen has logged why; the others still start.
  for (auto& server : m_servers) server->Start();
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
  return m_servers.size();
}

bool ProxyServer::ShowsProgressSince(Clock::TimePoint since) const {
  std::lock_guard<std::mutex> hold(m_lifecycleMutex);
  for (const auto& server : m_servers) {
    if (!server->ShowsProgressSince(since)) return false;
  }
  return !m_notifyManager || m_notifyManager->ShowsProgressSince(since);
}

void ProxyServer::StopServers() {
  // Each server is deleted right after it has stopped.
  for (auto& server : m_servers) {
    server->Stop();
    server.reset();
  }
  m_servers.clear();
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
  for (auto& server : BuildConsoleServers(setup, *m_components, m_out)) {
    m_servers.push_back(std::move(server));
  }
}

void ProxyServer::BuildTunnelServer(uint32_t controllerIndex) {
  // Tunnel ports: read (and default) the controller's httpport and cliport;
  // unless the port is 0 or 65535, a listener on it (on the listen address), a
  // tunnel handler and a ConnectionServer (this controller index, buffer ID
  // 2) appended to m_servers; then "Controller%d WEB GUI runs on port %d\n".
  TunnelPorts ports(m_components->Store(), m_components->Channel(), m_components->InstanceIds(),
                    Sleeper::Real(), &m_components->Metrics());
  if (auto server = ports.BuildServer(controllerIndex, m_out)) m_servers.push_back(std::move(server));
}

void ProxyServer::StartNotification() {
  // Once every server runs. The manager polls the channel, hands each event
  // to the trap notifier and then the mail notifier, prints on the console
  // and sends the token of the settings file in its open records.
  if (!m_notifyManager) {
    m_notifyManager.emplace(m_components->Channel(), m_components->Traps(),
                            m_components->Mail(), m_notifyLogger,
                            m_out, ReadEventToken(m_components->Store(), m_out));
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
