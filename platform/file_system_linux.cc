#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <filesystem>
#include <memory>
#include <system_error>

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

// Makes a rename or link itself durable. A folder that cannot be opened or
// synced does not undo what already happened, so the result is ignored.
void SyncFolderOf(const std::string& path) {
  UniqueFd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Valid()) ::fsync(folder.Get());
}

// Writes `bytes` to `fd`, flushes them to the disk and closes it.
FileStatus WriteSyncClose(UniqueFd fd, const std::string& path, std::string_view bytes) {
  if (int error = WriteAll(fd.Get(), bytes); error != 0) {
    return FileStatus::Failure("write", path, error);
  }
  if (::fsync(fd.Get()) != 0) return FileStatus::Failure("fsync", path, errno);
  if (::close(fd.Release()) != 0) return FileStatus::Failure("close", path, errno);
  return {};
}

// A name for a temporary file beside `path` that is new with high
// probability: "<path>.tmp-" and twelve random letters and digits.
std::string TemporaryNameFor(const std::string& path) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name = path + ".tmp-";
  for (int i = 0; i < 12; ++i) name += kLetters[pick(random)];
  return name;
}

// The permission bits a replaced file keeps: its own, but a private file
// (`newFileMode` grants group and others nothing) loses those of group and
// others too, so that a secret never stays readable to them.
mode_t KeptMode(mode_t existing, unsigned newFileMode) {
  mode_t kept = existing & 07777;
  if ((newFileMode & 077) == 0) kept &= ~static_cast<mode_t>(077);
  return kept;
}

// Creates a temporary file of a new name beside `path` (never one that is
// already there, be it a stale file, a folder or a link), named in
// `temporary`, holding `bytes`, synced, with the permission bits of the file
// at `path` when there is one. On failure nothing of it is left.
FileStatus WriteTemporary(std::string& temporary, const std::string& path,
                          std::string_view bytes, unsigned newFileMode) {
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
    temporary = TemporaryNameFor(path);
    // The mode passed here lets the umask take bits away from a new file.
    fd = UniqueFd(::open(temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(newFileMode)));
    if (!fd.Valid() && errno != EEXIST) break;
  }
  if (!fd.Valid()) return FileStatus::Failure("open", temporary, errno);
  struct stat existing {};
  FileStatus status;
  if (::stat(path.c_str(), &existing) == 0 &&
      ::fchmod(fd.Get(), KeptMode(existing.st_mode, newFileMode)) != 0) {
    status = FileStatus::Failure("chmod", temporary, errno);
  } else {
    status = WriteSyncClose(std::move(fd), temporary, bytes);
  }
  if (!status) ::unlink(temporary.c_str());
  return status;
}

// The name a write to `path` replaces: `path` itself, or, when it is a
// link, the name at the end of its links (which need not exist yet), so
// that writing through a link replaces the file it leads to and the link
// stays. A link's folder is taken as it is named; only the last component
// is followed.
FileStatus FinalName(const std::string& path, std::string* target) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      *target = current;
      return {};
    }
    char link[PATH_MAX];
    const ssize_t length = ::readlink(current.c_str(), link, sizeof link);
    if (length < 0) return FileStatus::Failure("readlink", current, errno);
    if (length == 0 || length >= static_cast<ssize_t>(sizeof link)) {
      return FileStatus::Failure("readlink", current, ENAMETOOLONG);
    }
    const std::string next(link, static_cast<std::size_t>(length));
    current = next.front() == '/' ? next : FolderOf(current) + "/" + next;
  }
  return FileStatus::Failure("resolve", path, ELOOP);
}

// The absolute path of the opened file `fd`, all links followed, as the
// system gives it; false when that fails (no /proc).
bool NameOfOpened(int fd, std::string* resolved) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char name[PATH_MAX];
  ssize_t length = ::readlink(link, name, sizeof name);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof name) || name[0] != '/') return false;
  resolved->assign(name, static_cast<std::size_t>(length));
  return true;
}

FileStatus RealPath(const std::string& path, std::string* resolved) {
  std::unique_ptr<char, decltype(&::free)> full(::realpath(path.c_str(), nullptr), &::free);
  if (!full) return FileStatus::Failure("resolve", path, errno);
  *resolved = full.get();
  return {};
}

// Opening does not wait (a FIFO would block for ever) and does not make a
// terminal the controlling one.
UniqueFd OpenForReading(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

// True when `path` is `folder` followed by names only: no empty, "." or
// ".." segment, so that without links `path` is its own resolved name.
bool IsPlainPathUnder(const std::string& path, const std::string& folder) {
  if (folder.empty() || folder.back() != '/' || path.compare(0, folder.size(), folder) != 0) {
    return false;
  }
  std::size_t start = folder.size();
  for (;;) {
    std::size_t end = path.find('/', start);
    const std::string_view name(path.data() + start,
                                (end == std::string::npos ? path.size() : end) - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Opens `path` for reading as OpenForReading does, but fails (ELOOP) when
// any of its components is a link; ENOSYS where the kernel lacks openat2.
UniqueFd OpenWithoutLinks(const std::string& path) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how,
                                             sizeof how)));
}

// Reads the opened regular file `fd` (named `path`), at most `maxBytes`;
// EFBIG beyond. The first read asks for one byte more than the file's size:
// when it brings exactly that size, the file is whole in a single read.
// Otherwise (the file changed, a read is capped below 2 GiB, or the size
// says nothing, as in /proc and /sys) reading goes on until the end.
FileStatus ReadOpened(int fd, const std::string& path, std::size_t maxBytes,
                      std::string* bytes) {
  bytes->clear();
  struct stat status {};
  if (::fstat(fd, &status) != 0) return FileStatus::Failure("stat", path, errno);
  if (S_ISDIR(status.st_mode)) return FileStatus::Failure("read", path, EISDIR);
  if (!S_ISREG(status.st_mode)) return FileStatus::Failure("read", path, EINVAL);
  const auto size = static_cast<std::size_t>(status.st_size);
  std::size_t want = std::min(size, maxBytes) + 1;
  for (bool first = true;; first = false) {
    const std::size_t had = bytes->size();
    bytes->resize(had + want);
    ssize_t got = ::read(fd, bytes->data() + had, want);
    bytes->resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR) continue;
      bytes->clear();
      return FileStatus::Failure("read", path, errno);
    }
    if (bytes->size() > maxBytes) {
      bytes->clear();
      return FileStatus::Failure("read", path, EFBIG);
    }
    if (got == 0 || (first && size > 0 && bytes->size() == size)) return {};
    const std::size_t room = maxBytes - bytes->size();
    want = room >= 8192 ? 8192 : room + 1;
  }
}

FileStatus ReadRegular(const std::string& path, std::size_t maxBytes, std::string* bytes) {
  bytes->clear();
  UniqueFd fd = OpenForReading(path);
  if (!fd.Valid()) return FileStatus::Failure("open", path, errno);
  return ReadOpened(fd.Get(), path, maxBytes, bytes);
}

// The folder temporary files go under: $TMPDIR when set, else /tmp.
std::string TemporaryBase() {
  const char* configured = ::getenv("TMPDIR");
  std::string base = configured != nullptr && *configured != '\0' ? configured : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

struct DirCloser {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

class LinuxFileSystem : public FileSystem {
 public:
  bool Exists(const std::string& path) override {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
  }

  FileStatus ReadAll(const std::string& path, std::string* bytes) override {
    return ReadRegular(path, SIZE_MAX, bytes);
  }

  FileStatus ReadRegularFile(const std::string& path, std::size_t maxBytes,
                             std::string* bytes) override {
    return ReadRegular(path, maxBytes, bytes);
  }

  // The console resolves every file it serves: the system's own name for the
  // opened file costs one walk of the path, where realpath reads the links
  // of every component. Any failure (no /proc, a missing file) goes to
  // realpath, which gives the error.
  FileStatus ResolvePath(const std::string& path, std::string* resolved) override {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (fd.Valid() && NameOfOpened(fd.Get(), resolved)) return {};
    return RealPath(path, resolved);
  }

  // A plain path under the folder that opens without meeting a link is its
  // own resolved name: that spares asking the system for the name. Any
  // other path, and any failure of that open, takes the general way.
  FileStatus ReadWithin(const std::string& path, const std::string& folder,
                        std::string* resolved, std::string* bytes) override {
    bytes->clear();
    if (IsPlainPathUnder(path, folder)) {
      if (UniqueFd plain = OpenWithoutLinks(path); plain.Valid()) {
        *resolved = path;
        return ReadOpened(plain.Get(), path, SIZE_MAX, bytes);
      }
    }
    UniqueFd fd = OpenForReading(path);
    if (!fd.Valid()) return FileStatus::Failure("open", path, errno);
    if (!NameOfOpened(fd.Get(), resolved)) {
      if (FileStatus status = RealPath(path, resolved); !status) return status;
    }
    if (resolved->compare(0, folder.size(), folder) != 0) {
      return FileStatus::Failure("resolve", path, EACCES);
    }
    return ReadOpened(fd.Get(), *resolved, SIZE_MAX, bytes);
  }

  FileStatus WriteWhole(const std::string& path, std::string_view bytes,
                        unsigned newFileMode) override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(newFileMode)));
    if (!fd.Valid()) return FileStatus::Failure("open", path, errno);
    if (int error = WriteAll(fd.Get(), bytes); error != 0) {
      return FileStatus::Failure("write", path, error);
    }
    if (::close(fd.Release()) != 0) return FileStatus::Failure("close", path, errno);
    return {};
  }

  FileStatus WriteAtomically(const std::string& path, std::string_view bytes,
                             unsigned newFileMode) override {
    if (path.empty()) return FileStatus::Failure("write", "(no file name)", ENOENT);
    std::string target;
    FileStatus status = FinalName(path, &target);
    if (!status) return status;
    std::string temporary;
    status = WriteTemporary(temporary, target, bytes, newFileMode);
    if (!status) return status;
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      status = FileStatus::Failure("rename", temporary, errno);
      ::unlink(temporary.c_str());
      return status;
    }
    SyncFolderOf(target);
    return {};
  }

  FileStatus CreateExclusively(const std::string& path, std::string_view bytes,
                               unsigned mode) override {
    if (Exists(path)) return FileStatus::Failure("create", path, EEXIST);
    // The content is written under a name of its own and then linked to
    // `path`: the link fails when another process was first, and readers
    // never see a half-written file.
    std::string temporary = path + ".new-XXXXXX";
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.Valid()) return FileStatus::Failure("create", temporary, errno);
    FileStatus status;
    if (::fchmod(fd.Get(), static_cast<mode_t>(mode)) != 0) {
      status = FileStatus::Failure("chmod", temporary, errno);
    } else {
      status = WriteSyncClose(std::move(fd), temporary, bytes);
    }
    if (status && ::link(temporary.c_str(), path.c_str()) != 0) {
      status = FileStatus::Failure("create", path, errno);
    }
    ::unlink(temporary.c_str());
    if (status) SyncFolderOf(path);
    return status;
  }

  FileStatus RenameWithoutReplacing(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EINVAL && errno != ENOSYS) return FileStatus::Failure("rename", from, errno);
    // File systems without the no-replace flag: a hard link fails on an
    // existing name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return FileStatus::Failure("rename", from, errno);
    ::unlink(from.c_str());
    return {};
  }

  FileStatus ModifiedAt(const std::string& path, int64_t* seconds) override {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return FileStatus::Failure("stat", path, errno);
    *seconds = static_cast<int64_t>(status.st_mtime);
    return {};
  }

  FileStatus Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return FileStatus::Failure("remove", path, errno);
    return {};
  }

  FileStatus MakePrivateFolder(const std::string& prefix, std::string* path) override {
    const std::string templateName = TemporaryBase() + "/" + prefix + "-XXXXXX";
    std::string pattern = templateName;
    // mkdtemp makes the folder with mode 0700 under a name nobody held.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return FileStatus::Failure("mkdtemp", templateName, errno);
    }
    *path = pattern;
    return {};
  }

  FileStatus RemoveFolder(const std::string& path) override {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return FileStatus::Failure("remove", path, error.value());
    return {};
  }

  FileStatus ListFolder(const std::string& path, std::vector<std::string>* names) override {
    std::unique_ptr<DIR, DirCloser> folder(::opendir(path.c_str()));
    if (!folder) return FileStatus::Failure("opendir", path, errno);
    names->clear();
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(folder.get());
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    if (errno != 0) return FileStatus::Failure("readdir", path, errno);
    std::sort(names->begin(), names->end());
    return {};
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  static LinuxFileSystem files;
  return files;
}

}  // namespace qv
