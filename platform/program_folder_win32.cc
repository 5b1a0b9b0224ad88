// The program's folder and the current directory on Windows, with "/" as the
// separator: the rest of the program joins paths with "/", which every
// Windows file call takes as well.

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/program_folder.h"

namespace qv {

namespace {

std::string WithSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

std::string ProgramFolder() {
  // GetModuleFileName cuts a path that does not fit without saying how
  // long it is: grow until it fits.
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::string();
    if (length < buffer.size()) return FolderOf(WithSlashes(std::string(buffer.data(), length)));
    buffer.resize(buffer.size() * 2);
  }
}

std::string CurrentDirectory() {
  const DWORD needed = ::GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) return std::string();
  std::vector<char> buffer(needed);
  const DWORD length = ::GetCurrentDirectoryA(needed, buffer.data());
  if (length == 0 || length >= needed) return std::string();
  std::string folder = WithSlashes(std::string(buffer.data(), length));
  // "C:/" keeps its slash, as "/" does on Linux.
  if (folder.size() > 3 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace qv
