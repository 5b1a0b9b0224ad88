// The Windows shell's "open" of a URL.

#include <windows.h>
#include <shellapi.h>

#include <cerrno>

#include "platform/desktop_open.h"

namespace qv {

int OpenWithDesktop(const std::string& url) {
  // ShellExecute needs COM for some handlers; a thread that has it already
  // keeps its own (S_FALSE or RPC_E_CHANGED_MODE are fine).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Values up to 32 are errors.
  if (result > 32) return 0;
  return result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND || result == SE_ERR_NOASSOC
             ? ENOENT
             : EIO;
}

}  // namespace qv
