#pragma once

// A FileSystem that forwards every call to another one (the real one or a
// MemoryFileSystem) and fails the calls a test names: "the 2nd write of
// /x/a.conf fails with ENOSPC". A failed call does not reach the wrapped
// file system, so nothing on it changes. Every call is recorded as well.

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace qv {

// The kinds of call a fault can hit.
enum class FileOperation {
  kRead,        // ReadAll
  kWrite,       // WriteWhole, WriteAtomically, CreateExclusively
  kRename,      // RenameWithoutReplacing (the path is the source)
  kRemove,      // Remove, RemoveFolder
  kMakeFolder,  // MakePrivateFolder (the path is the prefix)
  kList,        // ListFolder
};

// Threading: every operation may be called from any thread (one mutex for
// the faults and the record; the wrapped calls run outside it).
class FaultyFileSystem : public FileSystem {
 public:
  // `inner` must outlive the wrapper.
  explicit FaultyFileSystem(FileSystem& inner) : m_inner(inner) {}

  // The `nth` (1 = the next) call of `operation` on `path` ("" = any path)
  // from now on fails with `error`; the calls before and after it pass.
  void FailNth(FileOperation operation, const std::string& path, int nth, int error = EIO);
  // Every call of `operation` on `path` ("" = any path) fails until Heal.
  void FailAll(FileOperation operation, const std::string& path, int error = EIO);
  // Drops every fault not yet used.
  void Heal();

  // The calls so far: the operation's name, " ", the path.
  std::vector<std::string> Calls() const;
  // How many calls start with `prefix` ("WriteAtomically").
  int Count(const std::string& prefix) const;
  void ClearCalls();

  bool Exists(const std::string& path) override;
  FileStatus ReadAll(const std::string& path, std::string* bytes) override;
  // Forwarded unrecorded, so that links of the wrapped file system count.
  FileStatus ResolvePath(const std::string& path, std::string* resolved) override {
    return m_inner.ResolvePath(path, resolved);
  }
  FileStatus WriteWhole(const std::string& path, std::string_view bytes,
                        unsigned newFileMode) override;
  FileStatus WriteAtomically(const std::string& path, std::string_view bytes,
                             unsigned newFileMode) override;
  FileStatus CreateExclusively(const std::string& path, std::string_view bytes,
                               unsigned mode) override;
  FileStatus RenameWithoutReplacing(const std::string& from, const std::string& to) override;
  // Forwarded unrecorded.
  FileStatus ModifiedAt(const std::string& path, int64_t* seconds) override {
    return m_inner.ModifiedAt(path, seconds);
  }
  FileStatus Remove(const std::string& path) override;
  FileStatus MakePrivateFolder(const std::string& prefix, std::string* path) override;
  FileStatus RemoveFolder(const std::string& path) override;
  FileStatus ListFolder(const std::string& path, std::vector<std::string>* names) override;

 private:
  struct Fault {
    FileOperation operation;
    std::string path;
    int callsLeft;  // the call that fails when this reaches 1; 0: every call
    int error;
  };
  void Record(const char* name, const std::string& path);
  // Records the call; the injected failure for it, or success.
  FileStatus Check(const char* name, FileOperation operation, const std::string& path);

  FileSystem& m_inner;
  mutable std::mutex m_mutex;  // guards the two members below
  std::vector<Fault> m_faults;
  std::vector<std::string> m_calls;
};

}  // namespace qv
