/*
 * Gives a test a throwaway folder, whole-file reads and writes, and a file system that passes
 * calls to the real one until a flag is set. FaultyFileSystem stands in for the default one, and
 * its public flags can be changed between calls. A refused call fails with EIO before it reaches
 * the disk, so existing files stay as they were.
 */
#pragma once

// Test helpers of the mail tests: a temporary folder and a file system that
// fails chosen calls. Linked only into the mail tests.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/file_system.h"

namespace qv::mail_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    // create_directory returns false for a name that exists, so another number is drawn and the
    // test starts in an empty folder. Other errors throw.
    do {
      m_path = fs::temp_directory_path() /
               ("mail_test-" + std::to_string(random()));
    } while (!fs::create_directory(m_path));
  }
  ~TempFolder() {
    // With an error code the removal reports failure without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string Path() const { return m_path.string(); }
  std::string PathOf(const std::string& name) const {
    return (m_path / name).string();
  }

 private:
  fs::path m_path;
};

// A file that cannot be opened reads as empty text. Binary mode keeps \r\n as stored on Windows.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The stream is a temporary, so the file is closed before the function returns.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The mask drops the set-ID and sticky bits, leaving the nine that compare with 0600.
inline fs::perms PermissionsOf(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

constexpr fs::perms kOwnerReadWrite =
    fs::perms::owner_read | fs::perms::owner_write;

// The real file system, failing the kinds of call a test switches off.
class FaultyFileSystem : public FileSystem {
 public:
  // Does not heed m_failReads, so a test can have a file that exists but cannot be read.
  bool Exists(const std::string& path) override { return Real().Exists(path); }
  FileStatus ReadAll(const std::string& path, std::string* bytes) override {
    if (m_failReads) return Refused("read", path);
    return Real().ReadAll(path, bytes);
  }
  FileStatus WriteWhole(const std::string& path, std::string_view bytes,
                        unsigned newFileMode) override {
    // Counted before the check, so refused attempts count too.
    ++m_writes;
    if (m_failWrites) return Refused("write", path);
    return Real().WriteWhole(path, bytes, newFileMode);
  }
  FileStatus WriteAtomically(const std::string& path, std::string_view bytes,
                             unsigned newFileMode) override {
    ++m_writes;
    if (m_failWrites) return Refused("write", path);
    return Real().WriteAtomically(path, bytes, newFileMode);
  }
  FileStatus CreateExclusively(const std::string& path, std::string_view bytes,
                               unsigned mode) override {
    // Creations have their own flag and are not counted in m_writes.
    if (m_failCreates) return Refused("create", path);
    return Real().CreateExclusively(path, bytes, mode);
  }
  FileStatus RenameWithoutReplacing(const std::string& from, const std::string& to) override {
    return Real().RenameWithoutReplacing(from, to);
  }
  FileStatus Remove(const std::string& path) override { return Real().Remove(path); }
  FileStatus MakePrivateFolder(const std::string& prefix, std::string* path) override {
    return Real().MakePrivateFolder(prefix, path);
  }
  FileStatus RemoveFolder(const std::string& path) override { return Real().RemoveFolder(path); }
  FileStatus ListFolder(const std::string& path, std::vector<std::string>* names) override {
    return Real().ListFolder(path, names);
  }

  bool m_failReads = false;
  bool m_failWrites = false;
  bool m_failCreates = false;
  int m_writes = 0;

 private:
  static FileSystem& Real() { return DefaultFileSystem(); }
  static FileStatus Refused(const char* step, const std::string& path) {
    return FileStatus::Failure(step, path, EIO);
  }
};

}  // namespace qv::mail_test
