#pragma once

#include <string>
#include <string_view>

namespace qv {

// The few file operations the settings files need, behind one seam so that
// tests can fail any of them on purpose.
//
// Threading: the Linux implementation is stateless and may be used by any
// thread; callers serialise writers of the same path themselves.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when something (file, folder, link) exists at `path`.
  virtual bool Exists(const std::string& path) = 0;

  // The whole content of the file at `path`; false when it cannot be read.
  virtual bool ReadAll(const std::string& path, std::string* bytes) = 0;

  // Replaces the file at `path` with `bytes` so that, whatever moment the
  // process dies at, the path holds either the old or the new content in
  // full: the bytes go to "<path>.tmp", are flushed to the disk, and the
  // temporary file is then renamed over `path`. An existing file's
  // permission bits are kept. False (and `path` untouched) on any failure.
  virtual bool WriteAtomically(const std::string& path,
                               std::string_view bytes) = 0;

  // Renames `from` to `to`; fails rather than replace an existing `to`.
  virtual bool RenameWithoutReplacing(const std::string& from,
                                      const std::string& to) = 0;

  // As WriteAtomically, for files that hold secrets: a file that does not
  // exist yet gets exactly the permission bits `newFileMode` (whatever the
  // umask), an existing one keeps its own, and the temporary file is made
  // afresh (never a stale one reopened) with those bits before any byte is
  // written. The default implementation fails.
  virtual bool WriteAtomicallyWithMode(const std::string& path,
                                       std::string_view bytes,
                                       unsigned newFileMode);

  // Creates the file at `path` holding `bytes` with exactly the permission
  // bits `mode`, but only when nothing exists there. The bytes go to a
  // temporary file of a unique name first, which is then renamed into place
  // without replacing anything, so no other process ever sees the file
  // partly written. False when something exists at `path` (also when another
  // process has just created it) or on any failure. The default
  // implementation fails.
  virtual bool CreateExclusively(const std::string& path,
                                 std::string_view bytes, unsigned mode);
};

// Not pure, so that file systems written before these two calls existed
// keep building; they simply cannot write secret files.
inline bool FileSystem::WriteAtomicallyWithMode(const std::string&,
                                                std::string_view, unsigned) {
  return false;
}

inline bool FileSystem::CreateExclusively(const std::string&, std::string_view,
                                          unsigned) {
  return false;
}

// The process's real file system.
FileSystem& DefaultFileSystem();

}  // namespace qv
