#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The outcome of one file operation: success, or the step that failed with
// the system's reason ("rename /etc/a.tmp: Permission denied"), so that the
// layer that logs can append it to its own text.
//
// Threading: a plain value.
class FileStatus {
 public:
  FileStatus() = default;
  // A failure of `step` on `path` for the system error number `error`.
  static FileStatus Failure(const std::string& step, const std::string& path, int error);

  bool IsOk() const { return m_error == 0; }
  explicit operator bool() const { return IsOk(); }
  // The system error number (errno), 0 on success.
  int ErrorNumber() const { return m_error; }
  // True when the failure was a name that exists already.
  bool IsAlreadyExists() const;
  // The cause as text, empty on success.
  const std::string& Text() const { return m_text; }

 private:
  int m_error = 0;
  std::string m_text;
};

// Permission bits for a file that an operation creates (an existing file
// keeps its own). Public files are readable by everybody, private ones by
// the owner only; the process's umask may take bits away.
inline constexpr unsigned kPublicFileMode = 0644;
inline constexpr unsigned kPrivateFileMode = 0600;

// Every file operation of the program, behind one seam so that tests can
// run on a fake or fail any call on purpose (testing/).
//
// Threading: the Linux implementation is stateless and may be used by any
// thread; callers serialise writers of the same path themselves.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when something (file, folder, link) exists at `path`.
  virtual bool Exists(const std::string& path) = 0;

  // The whole content of the file at `path` into `bytes`. Only a regular
  // file (a link to one is followed) is read: a folder, a FIFO or a device
  // fails at once instead of blocking or never ending.
  virtual FileStatus ReadAll(const std::string& path, std::string* bytes) = 0;

  // ReadAll for a file that must not exceed `maxBytes`: a larger one fails
  // (EFBIG) after reading at most `maxBytes` + 1 bytes. The default suits
  // file systems whose files are all regular and small (fakes).
  virtual FileStatus ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                     std::string* bytes);

  // The absolute path of `path` with every link, "." and ".." resolved;
  // fails when it does not exist. The default (fakes, which have no links)
  // gives `path` itself when it exists.
  virtual FileStatus ResolvePath(const std::string& path, std::string* resolved);

  // The file at `path` read whole as ReadAll reads it, when its name as
  // ResolvePath gives it (into `resolved`) begins with `folder` (a resolved
  // folder ending in "/"); a file elsewhere fails (EACCES) unread. The Linux
  // implementation opens the file once, so that the name and the bytes are
  // those of the same file; the default resolves, then reads `resolved`.
  virtual FileStatus ReadWithin(const std::string& path, const std::string& folder,
                                std::string* resolved, std::string* bytes);

  // Creates or truncates the file at `path` and writes `bytes`; not synced
  // and not atomic (for files that live only as long as one request). A
  // link at `path` is not followed.
  virtual FileStatus WriteWhole(const std::string& path, std::string_view bytes,
                                unsigned newFileMode) = 0;

  // Replaces the file at `path` with `bytes` so that, whatever moment the
  // process dies at, the path holds either the old or the new content in
  // full: the bytes go to a new file of a name nobody holds
  // ("<path>.tmp-" and random characters, in the same folder), are flushed
  // to the disk, and that file is then renamed over `path`. A stale
  // temporary file, folder or link left by a crash is never reused, and two
  // processes saving at once never share a temporary file. An existing file's
  // permission bits are kept, but a private `newFileMode` (nothing for group
  // and others, as kPrivateFileMode) takes those bits from it too; a new file
  // gets `newFileMode`. On any failure `path` is untouched. A link at `path` is
  // followed (to a file that need not exist yet): the file it leads to is
  // replaced, in that file's folder, and the link stays.
  virtual FileStatus WriteAtomically(const std::string& path, std::string_view bytes,
                                     unsigned newFileMode) = 0;

  // Makes the file at `path` with `bytes` and `mode`, but only when nothing
  // is there yet: of several processes trying at once exactly one succeeds,
  // and nobody ever sees the file incomplete. IsAlreadyExists() tells the
  // others apart from real failures.
  virtual FileStatus CreateExclusively(const std::string& path, std::string_view bytes,
                                       unsigned mode) = 0;

  // Renames `from` to `to`; fails rather than replace an existing `to`.
  virtual FileStatus RenameWithoutReplacing(const std::string& from,
                                            const std::string& to) = 0;

  // When the file (or link, not followed) at `path` was last changed, in
  // seconds since 1970 (UTC). The default (fakes) fails with ENOSYS.
  virtual FileStatus ModifiedAt(const std::string& path, int64_t* seconds);

  // Removes the file (not a folder) at `path`.
  virtual FileStatus Remove(const std::string& path) = 0;

  // Makes a new folder under the system's temporary folder, named `prefix`,
  // "-" and random characters, readable by the owner only from the moment
  // it exists; `path` receives its path (without a trailing "/").
  virtual FileStatus MakePrivateFolder(const std::string& prefix, std::string* path) = 0;

  // Removes the folder at `path` with everything in it.
  virtual FileStatus RemoveFolder(const std::string& path) = 0;

  // The names in the folder at `path` ("." and ".." left out), sorted.
  virtual FileStatus ListFolder(const std::string& path, std::vector<std::string>* names) = 0;
};

// The process's real file system. Only the composition root (service/, and
// tests that stand in for it) hands it out; objects take a FileSystem&.
FileSystem& DefaultFileSystem();

}  // namespace qv
