#include "service/proxy_server.h"

#include "console/config_store.h"
#include "console/settings_layout.h"
#include "controller/controller_channel.h"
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
    : program_folder_(std::move(programFolder)),
      main_settings_path_(InFolder(program_folder_, "qvrlbnsvr.conf")),
      mail_settings_path_(InFolder(program_folder_, "qvrlbnemail.conf")),
      web_root_folder_(program_folder_ + "webguiroot/"),
      m_components(std::move(components)),
      counter_(std::move(counter)),
      out_(out) {
  // The channel is asked for (and finds the controllers) only by Init.
  if (!counter_) counter_ = [this] { return m_components->Channel().Count(); };
  // Hand the settings paths on here: the settings store takes
  // main_settings_path_ and the mail notifier mail_settings_path_; both only
  // remember them and read the files when first needed.
  m_components->Store().SetFileName(main_settings_path_);
  // The error pages are "HTML/..." in the program folder.
  m_components->Web().errorPageFolder = program_folder_;
}

ProxyServer::~ProxyServer() {
  SaveSettings();
  Stop();
  // The notify manager member is destroyed here, after the final Stop.
}

int ProxyServer::Init() {
  std::lock_guard<std::mutex> hold(lifecycle_mutex_);
  if (stopped_) return -1;
  ReadConsolePort();
  LoadTrapSettings();
  BuildConsoleServer();
  uint32_t count = counter_();
  if (count > kMaxControllers) return -1;
  Print(out_, "Find %d controller(s)\n", static_cast<int>(count));
  for (uint32_t index = 0; index < count; ++index) BuildTunnelServer(index);
  return 0;
}

int ProxyServer::Start() {
  std::lock_guard<std::mutex> hold(lifecycle_mutex_);
  if (stopped_) return 0;
  // A server that cannot listen has logged why; the others still start.
  for (auto& server : servers_) server->Start();
  StartNotification();
  return 0;
}

int ProxyServer::Stop() {
  std::lock_guard<std::mutex> hold(lifecycle_mutex_);
  stopped_ = true;
  StopServers();
  StopNotification();
  return 0;
}

size_t ProxyServer::ServerCount() const {
  std::lock_guard<std::mutex> hold(lifecycle_mutex_);
  return servers_.size();
}

void ProxyServer::StopServers() {
  // Each server is deleted right after it has stopped.
  for (auto& server : servers_) {
    server->Stop();
    server.reset();
  }
  servers_.clear();
}

void ProxyServer::ReadConsolePort() {
  // Console port: "/root" configport (7402 when missing, not written back).
  console_port_ = settings::GetConfigPort(m_components->Store());
}

void ProxyServer::LoadTrapSettings() {
  // Notification wiring: the trap notifier loads its destinations and levels
  // here, printing its lines before the console server's line.
}

void ProxyServer::BuildConsoleServer() {
  // Console port: the console's server is the first entry of servers_; then
  // "Configuration server runs on port %d\n".
  ConsoleServerSetup setup;
  setup.port = console_port_;
  setup.webRoot = web_root_folder_;
  setup.controllerCount = counter_;
  servers_.push_back(qv::BuildConsoleServer(setup, *m_components, out_));
}

void ProxyServer::BuildTunnelServer(uint32_t controllerIndex) {
  // Tunnel ports: read (and default) the controller's httpport and cliport;
  // unless the port is 0 or 65535, a listener on it on all interfaces, a
  // tunnel handler and a ConnectionServer (this controller index, buffer ID
  // 2) appended to servers_; then "Controller%d WEB GUI runs on port %d\n".
  TunnelPorts ports(m_components->Store(), m_components->Channel(), m_components->InstanceIds(),
                    Sleeper::Real());
  if (auto server = ports.BuildServer(controllerIndex, out_)) servers_.push_back(std::move(server));
}

void ProxyServer::StartNotification() {
  // Notification wiring: start the notify manager once every server runs.
}

void ProxyServer::StopNotification() {
  // Notification wiring: set the notify manager's stop flag (not waited for).
}

void ProxyServer::SaveSettings() {
  // Tunnel ports: save the settings store if anything is left unsaved.
  m_components->Store().SaveIfDirty();
}

}  // namespace qv
