#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator_layout.h"
#include "platform/scsi_socket_io.h"

namespace qv {

// The emulator's command line (see emulator/README.md).
struct EmulatorOptions {
  std::string dir;
  // Port n also listens on TCP, at this end's port + n (--tcp HOST:PORT).
  std::optional<scsi_socket::Endpoint> tcp;
  std::string trace;
  std::string control;  // client mode when not empty
  bool controlMode = false;
  EmulatorLayout layout;
  // Options of the buffer services ("--name value"), by name without dashes.
  std::map<std::string, std::vector<std::string>> serviceOptions;

  // Parses argv[1..]; false with `error` for a wrong command line.
  // `serviceOptionNames` are the extra "--name value" options accepted.
  bool Parse(int argc, const char* const argv[], const std::vector<std::string>& serviceOptionNames,
             std::string* error);
};

}  // namespace qv
