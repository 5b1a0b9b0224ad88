// The file system on Windows. Paths are the program's, with "/" or "\"
// between names; resolved names come back with "/" ("C:/qv/webguiroot/x"),
// as ProgramFolder gives them, so that the console's folder checks compare
// like with like. Windows has no permission bits: a new public file takes
// its folder's access list, a new private one (kPrivateFileMode) a list of
// its own that admits only its owner, the system and the administrators,
// and a private folder one that admits only its owner and the system.

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <system_error>

#include "platform/file_system.h"

namespace qv {
namespace {

// A Win32 error as the errno value of the same meaning.
int ErrnoFromWin32(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_NAME: return EINVAL;
    default: return EIO;
  }
}

FileStatus Failure(const std::string& step, const std::string& path) {
  return FileStatus::Failure(step, path, ErrnoFromWin32(::GetLastError()));
}

// Sole owner of one Win32 file handle.
class Handle {
 public:
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  ~Handle() {
    if (Valid()) ::CloseHandle(m_handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return m_handle; }
  // Closes now; false (GetLastError says why) when that fails.
  bool Close() {
    const HANDLE handle = m_handle;
    m_handle = INVALID_HANDLE_VALUE;
    return ::CloseHandle(handle) != 0;
  }

 private:
  HANDLE m_handle;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Handle OpenForReading(const std::string& path) {
  return Handle(::CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The system's own name for the opened file, every link followed, with
// "/" between the names and without the "\\?\" prefix.
bool NameOfOpened(HANDLE file, std::string* resolved) {
  char name[32768];
  const DWORD length = ::GetFinalPathNameByHandleA(file, name, sizeof name,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0 || length >= sizeof name) return false;
  std::string text(name, length);
  if (text.rfind("\\\\?\\UNC\\", 0) == 0) {
    text = "\\\\" + text.substr(8);
  } else if (text.rfind("\\\\?\\", 0) == 0) {
    text = text.substr(4);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  *resolved = std::move(text);
  return true;
}

// Reads the opened file `file` (named `path`), at most `maxBytes`; EFBIG
// beyond. Only a file on a disk is read: a pipe or a device fails.
FileStatus ReadOpened(HANDLE file, const std::string& path, std::size_t maxBytes,
                      std::string* bytes) {
  bytes->clear();
  if (::GetFileType(file) != FILE_TYPE_DISK) return FileStatus::Failure("read", path, EINVAL);
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      bytes->clear();
      return Failure("read", path);
    }
    if (got == 0) return {};
    if (bytes->size() + got > maxBytes) {
      bytes->clear();
      return FileStatus::Failure("read", path, EFBIG);
    }
    bytes->append(chunk, got);
  }
}

FileStatus ReadRegular(const std::string& path, std::size_t maxBytes, std::string* bytes) {
  bytes->clear();
  if (IsFolder(path)) return FileStatus::Failure("read", path, EISDIR);
  Handle file = OpenForReading(path);
  if (!file.Valid()) return Failure("open", path);
  return ReadOpened(file.Get(), path, maxBytes, bytes);
}

FileStatus WriteFlushClose(Handle& file, const std::string& path, std::string_view bytes,
                           bool flush) {
  while (!bytes.empty()) {
    const DWORD step = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.Get(), bytes.data(), step, &written, nullptr)) {
      return Failure("write", path);
    }
    bytes.remove_prefix(written);
  }
  if (flush && !::FlushFileBuffers(file.Get())) return Failure("flush", path);
  if (!file.Close()) return Failure("close", path);
  return {};
}

std::string RandomLetters(int count) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string letters;
  for (int i = 0; i < count; ++i) letters += kLetters[pick(random)];
  return letters;
}

// The access list a new file gets for `mode`: a private one (nothing for
// group and others, as kPrivateFileMode) admits only its owner, the system
// and the administrators, and inherits nothing from its folder; a public
// one takes the folder's.
class NewFileSecurity {
 public:
  explicit NewFileSecurity(unsigned mode) {
    if ((mode & 077) != 0) return;
    m_private = true;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &m_descriptor, nullptr)) {
      m_attributes = SECURITY_ATTRIBUTES{sizeof m_attributes, m_descriptor, FALSE};
    }
  }
  ~NewFileSecurity() {
    if (m_descriptor != nullptr) ::LocalFree(m_descriptor);
  }
  NewFileSecurity(const NewFileSecurity&) = delete;
  NewFileSecurity& operator=(const NewFileSecurity&) = delete;

  // False when a private file's list could not be made: better no file
  // than one everybody reads.
  bool Usable() const { return !m_private || m_descriptor != nullptr; }
  SECURITY_ATTRIBUTES* Attributes() { return m_descriptor != nullptr ? &m_attributes : nullptr; }

 private:
  bool m_private = false;
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes{};
};

// A new file of a name nobody holds, `base` and twelve random characters,
// holding `bytes`, flushed to the disk, with the access list for `mode`;
// `temporary` receives its name. On failure nothing of it is left.
FileStatus WriteTemporary(const std::string& base, std::string* temporary,
                          std::string_view bytes, unsigned mode) {
  NewFileSecurity security(mode);
  if (!security.Usable()) return Failure("open", base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = base + RandomLetters(12);
    Handle file(::CreateFileA(temporary->c_str(), GENERIC_WRITE, 0, security.Attributes(),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return Failure("open", *temporary);
    }
    FileStatus status = WriteFlushClose(file, *temporary, bytes, true);
    if (!status) ::DeleteFileA(temporary->c_str());
    return status;
  }
  return FileStatus::Failure("open", *temporary, EEXIST);
}

// The folder temporary files go under, without a trailing "/".
std::string TemporaryBase() {
  char folder[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathA(sizeof folder, folder);
  std::string base = length > 0 && length <= MAX_PATH ? std::string(folder, length) : ".";
  std::replace(base.begin(), base.end(), '\\', '/');
  while (base.size() > 3 && base.back() == '/') base.pop_back();
  return base;
}

class Win32FileSystem : public FileSystem {
 public:
  bool Exists(const std::string& path) override {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  FileStatus ReadAll(const std::string& path, std::string* bytes) override {
    return ReadRegular(path, SIZE_MAX, bytes);
  }

  FileStatus ReadRegularFile(const std::string& path, std::size_t maxBytes,
                             std::string* bytes) override {
    return ReadRegular(path, maxBytes, bytes);
  }

  FileStatus ResolvePath(const std::string& path, std::string* resolved) override {
    // Backup semantics: folders open too.
    Handle file(::CreateFileA(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.Valid()) return Failure("resolve", path);
    if (!NameOfOpened(file.Get(), resolved)) return Failure("resolve", path);
    return {};
  }

  // One opening: the name checked and the bytes read are those of the same
  // file.
  FileStatus ReadWithin(const std::string& path, const std::string& folder,
                        std::string* resolved, std::string* bytes) override {
    bytes->clear();
    if (IsFolder(path)) return FileStatus::Failure("read", path, EISDIR);
    Handle file = OpenForReading(path);
    if (!file.Valid()) return Failure("open", path);
    if (!NameOfOpened(file.Get(), resolved)) return Failure("resolve", path);
    if (resolved->compare(0, folder.size(), folder) != 0) {
      return FileStatus::Failure("resolve", path, EACCES);
    }
    return ReadOpened(file.Get(), *resolved, SIZE_MAX, bytes);
  }

  FileStatus WriteWhole(const std::string& path, std::string_view bytes,
                        unsigned newFileMode) override {
    NewFileSecurity security(newFileMode);
    if (!security.Usable()) return Failure("open", path);
    // A link at `path` is replaced, not followed.
    Handle file(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.Attributes(),
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (!file.Valid()) return Failure("open", path);
    return WriteFlushClose(file, path, bytes, false);
  }

  FileStatus WriteAtomically(const std::string& path, std::string_view bytes,
                             unsigned newFileMode) override {
    if (path.empty()) return FileStatus::Failure("write", "(no file name)", ENOENT);
    std::string temporary;
    FileStatus status = WriteTemporary(path + ".tmp-", &temporary, bytes, newFileMode);
    if (!status) return status;
    if (!::MoveFileExA(temporary.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      status = Failure("rename", temporary);
      ::DeleteFileA(temporary.c_str());
    }
    return status;
  }

  // Written whole under a name of its own, then moved to `path` without
  // replacing: the move fails when another process was first, and readers
  // never see a half-written file.
  FileStatus CreateExclusively(const std::string& path, std::string_view bytes,
                               unsigned mode) override {
    if (Exists(path)) return FileStatus::Failure("create", path, EEXIST);
    std::string temporary;
    FileStatus status = WriteTemporary(path + ".new-", &temporary, bytes, mode);
    if (!status) return status;
    if (!::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
      status = Failure("create", path);
      ::DeleteFileA(temporary.c_str());
    }
    return status;
  }

  FileStatus RenameWithoutReplacing(const std::string& from, const std::string& to) override {
    if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return Failure("rename", from);
    }
    return {};
  }

  FileStatus ModifiedAt(const std::string& path, int64_t* seconds) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
      return Failure("stat", path);
    }
    // FILETIME counts 100 ns steps since 1601.
    constexpr int64_t kStepsFrom1601To1970 = 116444736000000000;
    const int64_t steps = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                          data.ftLastWriteTime.dwLowDateTime;
    *seconds = (steps - kStepsFrom1601To1970) / 10000000;
    return {};
  }

  FileStatus Remove(const std::string& path) override {
    if (!::DeleteFileA(path.c_str())) return Failure("remove", path);
    return {};
  }

  FileStatus MakePrivateFolder(const std::string& prefix, std::string* path) override {
    // Full access for the folder's owner and the system, inherited by what
    // is made in it; nobody else's entry, none inherited from above.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)", SDDL_REVISION_1, &descriptor, nullptr)) {
      return Failure("mkdtemp", TemporaryBase());
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    FileStatus status = FileStatus::Failure("mkdtemp", TemporaryBase(), EEXIST);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string candidate = TemporaryBase() + "/" + prefix + "-" + RandomLetters(6);
      if (::CreateDirectoryA(candidate.c_str(), &attributes)) {
        *path = candidate;
        status = FileStatus();
        break;
      }
      if (::GetLastError() != ERROR_ALREADY_EXISTS) {
        status = Failure("mkdtemp", candidate);
        break;
      }
    }
    ::LocalFree(descriptor);
    return status;
  }

  FileStatus RemoveFolder(const std::string& path) override {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) return FileStatus::Failure("remove", path, error.value());
    return {};
  }

  FileStatus ListFolder(const std::string& path, std::vector<std::string>* names) override {
    if (!IsFolder(path)) return FileStatus::Failure("opendir", path, ENOENT);
    names->clear();
    WIN32_FIND_DATAA entry{};
    HANDLE search = ::FindFirstFileA((path + "/*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return {};
      return Failure("opendir", path);
    }
    do {
      const std::string name = entry.cFileName;
      if (name != "." && name != "..") names->push_back(name);
    } while (::FindNextFileA(search, &entry));
    const DWORD ended = ::GetLastError();
    ::FindClose(search);
    if (ended != ERROR_NO_MORE_FILES) return FileStatus::Failure("readdir", path, ErrnoFromWin32(ended));
    std::sort(names->begin(), names->end());
    return {};
  }
};

}  // namespace

FileSystem& DefaultFileSystem() {
  static Win32FileSystem files;
  return files;
}

}  // namespace qv
