#include "emulator/emulator_options.h"

#include <algorithm>

namespace qv {

namespace {

constexpr uint32_t kMaxControllers = 256;

}  // namespace

bool EmulatorOptions::Parse(int argc, const char* const argv[],
                            const std::vector<std::string>& serviceOptionNames,
                            std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      *error = "option " + option + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    const std::string name = option.rfind("--", 0) == 0 ? option.substr(2) : "";
    bool ok = true;
    if (name == "dir") {
      dir = value;
    } else if (name == "tcp") {
      tcp = scsi_socket::ParseTcpEndpoint(value, error);
      ok = tcp.has_value();
      if (!ok) *error = "bad --tcp: " + *error;
    } else if (name == "trace") {
      trace = value;
    } else if (name == "control") {
      control = value;
      controlMode = true;
    } else if (name == "controllers") {
      uint32_t count = 0;
      ok = ParseDecimal(value, kMaxControllers, &count) && layout.AddDefaultPorts(count, error);
      if (!ok && error->empty()) *error = "bad --controllers " + value;
    } else if (name == "ports") {
      ok = layout.AddPorts(value, error);
    } else if (name == "device") {
      ok = layout.AddDevice(value, error);
    } else if (std::find(serviceOptionNames.begin(), serviceOptionNames.end(), name) !=
               serviceOptionNames.end()) {
      serviceOptions[name].push_back(value);
    } else {
      *error = "unknown option " + option;
      return false;
    }
    if (!ok) return false;
  }
  if (dir.empty()) {
    *error = "--dir DIR is required";
    return false;
  }
  return true;
}

}  // namespace qv
