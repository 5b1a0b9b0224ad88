#include "service/unit_file_text.h"

#include "service/service_names.h"

namespace qv {
namespace {

constexpr const char* kBeforeExecStart =
    "# The systemd unit of the QVR inband management server. \"qvrlbnsvr -install\"\n"
    "# writes this text with the ExecStart of the installed program.\n"
    "[Unit]\n"
    "Description=QVR Inband Management Server\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "NotifyAccess=main\n";

// Runs as root: WRITE BUFFER needs CAP_SYS_RAWIO, /dev/sg* is root:disk 0660
// and the settings are written beside the program, whoever owns that folder.
constexpr const char* kAfterExecStart =
    "CapabilityBoundingSet=CAP_SYS_RAWIO CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=char-sg rw\n"
    "NoNewPrivileges=yes\n"
    "PrivateTmp=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "LockPersonality=yes\n"
    "SystemCallArchitectures=native\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// systemd takes no control characters in a unit line, expands "$" and
// refuses quotes and backslashes in the name of an executable.
bool IsCarriable(unsigned char byte) {
  return byte >= 0x20 && byte != 0x7F && byte != '$' && byte != '"' && byte != '\'' &&
         byte != '\\';
}

}  // namespace

bool UnitFileText(const std::string& binaryPath, std::string& text) {
  if (binaryPath.empty() || binaryPath.front() != '/') return false;
  std::string quoted = "\"";
  for (char c : binaryPath) {
    if (!IsCarriable(static_cast<unsigned char>(c))) return false;
    if (c == '%') quoted += '%';  // "%%" is a literal percent sign
    quoted += c;
  }
  quoted += '"';
  text = std::string(kBeforeExecStart) + "ExecStart=" + quoted + "\n" + kAfterExecStart;
  return true;
}

}  // namespace qv
