#pragma once

#include "service/command_line.h"

namespace qv {

// The roles that meet the platform's service manager: systemd on Linux,
// the service control manager on Windows. Each returns the process exit
// code.

// -install, -uninstall, -start, -stop, -pause, -continue.
int RunToolRole(Role role);
// The service itself (Role::kService) or its foreground run (Role::kTest).
int RunHostedRole(Role role);

}  // namespace qv
