// The C runtime on Windows has no memory stream: the writer writes to a
// temporary file of the user's temporary folder that the system deletes when
// it is closed, and its bytes are read back.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/stream_capture.h"

namespace qv {

namespace {

// A new temporary file, open for reading and writing in binary mode, gone
// once closed; null when none can be made.
std::FILE* OpenTemporaryStream() {
  char folder[MAX_PATH + 1] = {};
  char path[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathA(sizeof folder, folder);
  if (length == 0 || length > MAX_PATH || ::GetTempFileNameA(folder, "qv", 0, path) == 0) {
    return nullptr;
  }
  HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ::DeleteFileA(path);
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = ::_fdopen(fd, "w+b");
  if (stream == nullptr) ::_close(fd);
  return stream;
}

}  // namespace

std::optional<std::string> CaptureStream(const std::function<bool(std::FILE*)>& write) {
  std::FILE* stream = OpenTemporaryStream();
  if (stream == nullptr) return std::nullopt;
  std::optional<std::string> result;
  if (write(stream) && std::fflush(stream) == 0 && std::fseek(stream, 0, SEEK_SET) == 0) {
    std::string bytes;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) bytes.append(chunk, got);
    if (std::ferror(stream) == 0) result = std::move(bytes);
  }
  if (std::fclose(stream) != 0) result.reset();
  return result;
}

}  // namespace qv
