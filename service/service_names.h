#pragma once

namespace qv {

// The fixed names of the service.
inline constexpr const char* kServiceName = "Qvrlbnsvr";
inline constexpr const char* kDisplayName = "QVR Inband Management Server";
inline constexpr const char* kUnitName = "qvrlbnsvr.service";
inline constexpr const char* kExecutableName = "qvrlbnsvr";
inline constexpr const char* kWindowsExecutableName = "qvrlbnsvr.exe";
inline constexpr const char* kSystemUnitFolder = "/etc/systemd/system";

}  // namespace qv
