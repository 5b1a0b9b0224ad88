#pragma once

// An in-memory FileSystem for tests: files and folders live in maps, every
// call is recorded ("WriteAtomically /etc/a.conf"), so a test can state what
// was read, written and removed without touching the disk.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace qv {

// Threading: every operation may be called from any thread (one mutex).
class MemoryFileSystem : public FileSystem {
 public:
  bool Exists(const std::string& path) override;
  FileStatus ReadAll(const std::string& path, std::string* bytes) override;
  FileStatus WriteWhole(const std::string& path, std::string_view bytes,
                        unsigned newFileMode) override;
  FileStatus WriteAtomically(const std::string& path, std::string_view bytes,
                             unsigned newFileMode) override;
  FileStatus CreateExclusively(const std::string& path, std::string_view bytes,
                               unsigned mode) override;
  FileStatus RenameWithoutReplacing(const std::string& from, const std::string& to) override;
  FileStatus Remove(const std::string& path) override;
  FileStatus MakePrivateFolder(const std::string& prefix, std::string* path) override;
  FileStatus RemoveFolder(const std::string& path) override;
  FileStatus ListFolder(const std::string& path, std::vector<std::string>* names) override;

  // Puts a file in place without recording a call.
  void AddFile(const std::string& path, const std::string& bytes,
               unsigned mode = kPublicFileMode);
  // The content of a file, or "<missing>".
  std::string FileText(const std::string& path) const;
  // The permission bits of a file or folder, 0 when there is none.
  unsigned ModeOf(const std::string& path) const;
  // Every file path, sorted.
  std::vector<std::string> FilePaths() const;

  // The calls so far, in order: the operation's name, " ", the path.
  std::vector<std::string> Calls() const;
  // How many calls start with `prefix` ("WriteAtomically").
  int Count(const std::string& prefix) const;
  void ClearCalls();

 private:
  struct File {
    std::string bytes;
    unsigned mode = kPublicFileMode;
  };
  void Record(const std::string& operation, const std::string& path);
  bool ExistsLocked(const std::string& path) const;

  mutable std::mutex m_mutex;  // guards everything below
  std::map<std::string, File> m_files;
  std::map<std::string, unsigned> m_folders;
  std::vector<std::string> m_calls;
  int m_nextFolder = 1;
};

}  // namespace qv
