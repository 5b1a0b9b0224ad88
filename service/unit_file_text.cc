#include "service/unit_file_text.h"

#include "service/service_names.h"

namespace qv {
namespace {

constexpr const char* kBeforeLayout =
    "# The systemd unit of the QVR inband management server. \"qvrlbnsvr -install\"\n"
    "# writes this text with the folder of the installed program; the package's\n"
    "# unit differs only in the lines that say where the program lives.\n"
    "[Unit]\n"
    "Description=QVR Inband Management Server\n"
    "Documentation=man:qvrlbnsvr(8)\n"
    "# Started once the network is up: a listen address of the settings may be\n"
    "# an interface's that comes with it, and the alerts' traps and mails go\n"
    "# out over it. On a host where nothing waits for the network this costs\n"
    "# nothing.\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "NotifyAccess=main\n"
    "# A crash restarts the service, and so does a hang: the program sends the\n"
    "# watchdog's pings only while its accept loops and its event poll move. A\n"
    "# process that ignores the watchdog's SIGABRT (stopped, or stuck in the\n"
    "# kernel) is killed 5 s later.\n"
    "Restart=on-failure\n"
    "WatchdogSec=30\n"
    "TimeoutAbortSec=5\n"
    "# systemctl reload: the settings are read again and applied where they can be\n"
    "# while the service runs.\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n";

// Runs as root: WRITE BUFFER needs CAP_SYS_RAWIO and /dev/sg* is
// root:disk 0660. Nothing else of root's power is kept; ports below 1024
// need CAP_NET_BIND_SERVICE added by the administrator (qvrlbnsvr(8)).
constexpr const char* kAfterLayout =
    "EnvironmentFile=-/etc/default/qvrlbnsvr\n"
    "CapabilityBoundingSet=CAP_SYS_RAWIO\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=char-sg rw\n"
    "NoNewPrivileges=yes\n"
    "PrivateTmp=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// systemd takes no control characters in a unit line, expands "$" and
// refuses quotes and backslashes in the name of an executable.
bool IsCarriable(unsigned char byte) {
  return byte >= 0x20 && byte != 0x7F && byte != '$' && byte != '"' && byte != '\'' &&
         byte != '\\';
}

// "%" starts a specifier in every line used here; "%%" is a literal one.
std::string WithPercentSignsDoubled(const std::string& text) {
  std::string doubled;
  for (char c : text) {
    if (c == '%') doubled += '%';
    doubled += c;
  }
  return doubled;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The program's folder is its settings folder: that folder is writable,
// the program and its web pages in it are not.
std::string LayoutLines(const std::string& binaryPath) {
  const std::string path = WithPercentSignsDoubled(binaryPath);
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string root = folder.empty() ? "/" : folder;
  return "ExecStart=" + Quoted(path) + "\n" +
         "WorkingDirectory=" + root + "\n" +
         "ReadWritePaths=" + Quoted(root) + "\n" +
         "ReadOnlyPaths=" + Quoted("-" + path) + " " + Quoted("-" + folder + "/webguiroot") +
         " " + Quoted("-" + folder + "/HTML") + "\n";
}

}  // namespace

bool UnitFileText(const std::string& binaryPath, std::string& text) {
  if (binaryPath.empty() || binaryPath.front() != '/') return false;
  for (char c : binaryPath) {
    if (!IsCarriable(static_cast<unsigned char>(c))) return false;
  }
  // WorkingDirectory= is not quoted, and systemd drops blanks that end it.
  const std::string folder = binaryPath.substr(0, binaryPath.rfind('/'));
  if (!folder.empty() && folder.back() == ' ') return false;
  text = std::string(kBeforeLayout) + LayoutLines(binaryPath) + kAfterLayout;
  return true;
}

}  // namespace qv
