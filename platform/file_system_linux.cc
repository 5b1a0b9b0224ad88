#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_system.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace qv {
namespace {

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the rename itself durable. A folder that cannot be opened or synced
// does not undo a rename that already happened, so the result is ignored.
void SyncFolderOf(const std::string& path) {
  UniqueFd folder(::open(FolderOf(path).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Valid()) ::fsync(folder.Get());
}

// Creates (or truncates a stale) "<path>.tmp" holding `bytes`, synced.
bool WriteTemporary(const std::string& temporary, const std::string& path,
                    std::string_view bytes) {
  UniqueFd fd(::open(temporary.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     0644));
  if (!fd.Valid()) return false;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 &&
      ::fchmod(fd.Get(), existing.st_mode & 07777) != 0) {
    return false;
  }
  if (WriteAll(fd.Get(), bytes) != 0 || ::fsync(fd.Get()) != 0) return false;
  return ::close(fd.Release()) == 0;
}

// Creates "<path>.tmp" afresh with exactly `newFileMode` (or the existing
// file's bits) before anything is written, so no other descriptor, and no
// moment with wider bits, ever sees the bytes; then writes and syncs them.
bool WritePrivateTemporary(const std::string& temporary,
                           const std::string& path, std::string_view bytes,
                           unsigned newFileMode) {
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return false;
  UniqueFd fd(::open(temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     newFileMode & 07777));
  if (!fd.Valid()) return false;
  struct stat existing {};
  const mode_t bits = ::stat(path.c_str(), &existing) == 0
                          ? existing.st_mode & 07777
                          : newFileMode & 07777;
  if (::fchmod(fd.Get(), bits) != 0) return false;
  if (WriteAll(fd.Get(), bytes) != 0 || ::fsync(fd.Get()) != 0) return false;
  return ::close(fd.Release()) == 0;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: a hard link fails on an
  // existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// "<path>.XXXXXX" made unique by mkostemp, holding `bytes`, synced, with
// exactly `mode`. Empty (and nothing left behind) on failure.
std::string WriteUniqueTemporary(const std::string& path,
                                 std::string_view bytes, unsigned mode) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) return {};
  const bool written = ::fchmod(fd.Get(), mode & 07777) == 0 &&
                       WriteAll(fd.Get(), bytes) == 0 &&
                       ::fsync(fd.Get()) == 0 && ::close(fd.Release()) == 0;
  if (!written) {
    ::unlink(name.data());
    return {};
  }
  return std::string(name.data());
}

class LinuxFileSystem : public FileSystem {
 public:
  bool Exists(const std::string& path) override {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
  }

  bool ReadAll(const std::string& path, std::string* bytes) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return false;
    bytes->clear();
    char chunk[8192];
    for (;;) {
      ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes->append(chunk, static_cast<size_t>(got));
    }
  }

  bool WriteAtomically(const std::string& path,
                       std::string_view bytes) override {
    if (path.empty()) return false;
    const std::string temporary = path + ".tmp";
    if (!WriteTemporary(temporary, path, bytes) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    SyncFolderOf(path);
    return true;
  }

  bool RenameWithoutReplacing(const std::string& from,
                              const std::string& to) override {
    return RenameNoReplace(from, to);
  }

  bool WriteAtomicallyWithMode(const std::string& path,
                               std::string_view bytes,
                               unsigned newFileMode) override {
    if (path.empty()) return false;
    const std::string temporary = path + ".tmp";
    if (!WritePrivateTemporary(temporary, path, bytes, newFileMode) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    SyncFolderOf(path);
    return true;
  }

  bool CreateExclusively(const std::string& path, std::string_view bytes,
                         unsigned mode) override {
    if (path.empty()) return false;
    const std::string temporary = WriteUniqueTemporary(path, bytes, mode);
    if (temporary.empty()) return false;
    if (!RenameNoReplace(temporary, path)) {
      ::unlink(temporary.c_str());
      return false;
    }
    SyncFolderOf(path);
    return true;
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  static LinuxFileSystem files;
  return files;
}

}  // namespace qv
