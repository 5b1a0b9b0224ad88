#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controller/controller_channel.h"
#include "net/connection_server.h"
#include "net/logger.h"
#include "notify/notify_manager.h"
#include "platform/program_folder.h"
#include "service/console_servers.h"
#include "service/service_components.h"
#include "service/tunnel_ports.h"

namespace qv {

class TunnelHandler;

// The one object through which the service runs the system: it owns the
// components every part shares (settings store, controller channel,
// instance-ID allocator, web options, send lock, trap notifier) and a
// connection server per served TCP port (the console's first, then one per
// controller in controller order), finds the controllers and takes
// everything through construction, Init, Start, Stop and destruction.
//
// Threading: Init and Start run on the worker thread, Stop on the thread that
// handles the stop request. The three are serialised by `m_lifecycleMutex`,
// so a stop that arrives during Init (controller enumeration may take
// seconds) waits for it to finish; once stopped, a late Init or Start builds
// and starts nothing. Destruction happens on the worker after all of that.
// The notify manager's thread is told to stop by Stop and joined by the
// destructor, so it never outlives the proxy server.
class ProxyServer {
 public:
  static constexpr uint32_t kMaxControllers = 4;
  // Asks how many controllers there are; the first call enumerates them.
  using ControllerCounter = std::function<uint32_t()>;

  // `programFolder` ends in "/". Runs on the process's settings store and
  // controller channel, counts the channel's controllers and prints the
  // start-up lines on standard output.
  explicit ProxyServer(std::string programFolder = ProgramFolder());
  // Runs on `components`; `counter` (empty: the channel's count) finds the
  // controllers; the start-up lines go to `out`.
  ProxyServer(std::string programFolder, std::unique_ptr<ServiceComponents> components,
              ControllerCounter counter, std::ostream& out);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Builds the servers; 0, or -1 when the controller count is out of range
  // (what was built before the count stays) or the server was stopped.
  // A listen address that is not yet this host's is waited for first (see
  // ListenAddressWait), calling `waitStep` at each look (the worker feeds
  // the watchdog from it); a Stop ends that wait.
  int Init(const std::function<void()>& waitStep = {});
  // Starts every server in list order, then the mail thread and
  // notification; 0.
  int Start();
  // Stops and deletes every server, then stops notification and the mail
  // thread (what it has not delivered stays queued); 0. Calling it again
  // only repeats the notification and mail stops.
  int Stop();

  const std::string& ProgramFolderPath() const { return m_programFolder; }
  const std::string& MainSettingsPath() const { return m_mainSettingsPath; }
  const std::string& MailSettingsPath() const { return m_mailSettingsPath; }
  const std::string& WebRootFolder() const { return m_webRootFolder; }
  size_t ServerCount() const;
  // Whether every accept loop and the event poll waits for work now or took
  // a step at `since` or later (the watchdog's test).
  bool ShowsProgressSince(Clock::TimePoint since) const;
  // Moves controller `index`'s tunnel to `port` (65535: no tunnel) at once:
  // the new listener listens first, then the old one closes; its running
  // connections go on to their own end. Refused, with nothing changed, for
  // the console's port, the HTTPS console's, and a port that cannot be
  // bound. Empty when it serves, else the cause for the page.
  std::string MoveTunnel(uint32_t index, uint16_t port);
  // Re-reads the settings file and applies what can be applied while the
  // service runs: the trap destinations and levels, the console's ports,
  // listen address, idle limit and certificate pair (see ConsoleServers),
  // and each controller's tunnel port and listen address (moved as
  // MoveTunnel moves it; one that cannot be served is put back in the
  // settings) and idle limit (for the next look of every stream). One
  // console line per change applied and one per change that is not, with
  // its cause. Connections that no change touches go on.
  void Reload();
  // Looks for controllers found or gone since the last look (see
  // ControllerChannel::Rescan): a new one (or one back) gets its tunnel on
  // its ports as at start, and is polled from the next cycle on; a gone one's
  // tunnel takes no new connection, its running ones go on to their end,
  // and it is not polled. A summary for the page ("Rescan: 1 controller
  // found, none gone.").
  // `step` is called after each INQUIRY (see ControllerChannel::Rescan).
  std::string Rescan(const ControllerChannel::RescanStep& step = {});
  // Rescans when rescaninterval minutes have passed since the last look
  // (the worker's step; 0 minutes: never), calling `step` after each
  // INQUIRY: the worker feeds the watchdog from it, so that a rescan that
  // moves, however long, does not get the service restarted.
  void RescanWhenDue(Clock::TimePoint now, const ControllerChannel::RescanStep& step = {});
  ServiceComponents& Components() { return *m_components; }

 private:
  // The steps of Init, each one place for the wiring that fills it.
  int InitLocked(std::unique_lock<std::mutex>& hold, const std::function<void()>& waitStep);
  void ReadConsolePort();
  void LoadTrapSettings();
  void BuildConsoleServer();
  void BuildTunnelServer(uint32_t controllerIndex);
  void ReadEventTokenSetting();
  void StartNotification();
  void RememberFoundControllers();
  // Every controller found since the start, gone ones too, in index order.
  std::vector<ControllerIdentity> FoundIdentities();
  void StopNotification();
  void StartMail();
  void StopMail();
  void SaveSettings();
  void StopServers();
  // The console's (or the HTTPS console's) use of `port`, for the page.
  std::string ConsolePortConflict(uint16_t port);
  // Frees the retired tunnels whose connections have all ended. Under
  // m_tunnelMutex.
  void ReapRetired();
  // The reload's steps: the settings (under the lifecycle lock; false when
  // stopped or the file was not read), then a rescan.
  bool ReloadSettings();
  void ReloadConsoleSettings();
  void ReloadTunnel(uint32_t index);
  // Moves controller `index`'s tunnel to `port` on `address` (see
  // MoveTunnel); empty, or the refusal. Under m_tunnelMutex.
  std::string MoveTunnelTo(uint32_t index, uint16_t port, uint32_t address);
  // Why a tunnel holds `port` (empty: none does). Under m_tunnelMutex.
  std::string TunnelUse(uint16_t port) const;
  // Builds controller `index`'s tunnel on its ports, started when `start`
  // (one found or back while running). Under m_tunnelMutex.
  void AddTunnel(uint32_t index, bool start);
  TunnelPorts Tunnels();

  const std::string m_programFolder;
  const std::string m_mainSettingsPath;
  const std::string m_mailSettingsPath;
  const std::string m_webRootFolder;
  const std::unique_ptr<ServiceComponents> m_components;
  ControllerCounter m_counter;
  std::ostream& m_out;
  // The console's ports: read by Init, moved by a reload (under both locks);
  // read by a tunnel's move under m_tunnelMutex.
  std::atomic<uint16_t> m_consolePort{0};
  std::string m_eventToken;  // read by Init, used by the first Start
  // Found by Init, raised by a rescan.
  std::atomic<uint32_t> m_controllerCount{0};
  std::atomic<uint16_t> m_consoleHttpsPort{0};  // 0: no HTTPS

  mutable std::mutex m_lifecycleMutex;
  bool m_stopped = false;                                   // guarded by m_lifecycleMutex
  std::condition_variable m_stopChanged;  // signalled by Stop; used with m_lifecycleMutex
  bool m_initializing = false;  // while Init runs; guarded by m_lifecycleMutex
  std::unique_ptr<ConsoleServers> m_console;  // guarded by m_lifecycleMutex
  // The tunnels, apart from the console's servers: a tunnel moves while the
  // service runs (from a console page, whose thread must never wait for a
  // Stop that waits for it). Lock order: m_lifecycleMutex, then this.
  // The rescan's timer: the interval is read at Init and at each reload.
  std::atomic<int64_t> m_rescanMinutes{0};
  Clock::TimePoint m_lastRescan{};  // the worker's thread only

  // Set once the first start has remembered its finds; from then on a
  // rescan adds the controllers it finds (under m_tunnelMutex).
  std::atomic<bool> m_foundRemembered{false};

  mutable std::mutex m_tunnelMutex;
  bool m_tunnelsClosed = false;                                      // guarded by m_tunnelMutex
  struct Tunnel {
    std::unique_ptr<ConnectionServer> server;
    uint16_t port = 0;
    uint32_t address = 0;
    std::chrono::milliseconds idleLimit{};
    TunnelHandler* handler = nullptr;  // the server's
  };
  std::map<uint32_t, Tunnel> m_tunnels;  // by controller index; guarded by m_tunnelMutex
  // Tunnels that gave up their port, serving their last connections.
  std::vector<std::unique_ptr<ConnectionServer>> m_retired;          // guarded by m_tunnelMutex
  // The notify manager's log sink: the console, as every server's default.
  Logger m_notifyLogger;
  // Made by the first Start from the components (the controllers are known
  // by then); guarded by m_lifecycleMutex.
  std::optional<NotifyManager> m_notifyManager;
};

}  // namespace qv
