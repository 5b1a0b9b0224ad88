// A service's debugger output and message box on Windows.

#include <windows.h>

#include <string>

#include "platform/debug_output.h"

namespace qv {

const bool kDebugOutputIsStandardError = false;

void WriteDebugOutput(std::string_view text) {
  const std::string terminated(text);
  ::OutputDebugStringA(terminated.c_str());
}

void ShowErrorBox(std::string_view text, std::string_view caption) {
  const std::string message(text);
  const std::string title(caption);
  // Without a desktop (a service, or Wine without a display) it returns at
  // once.
  ::MessageBoxA(nullptr, message.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace qv
