/*
 * Plays a file system in memory: files with their modes in one map and folder modes in another,
 * both keyed by the whole path text, so a file belongs to a folder only through its path prefix.
 * Each operation takes the one mutex, records its name and path, and tests for failure before it
 * changes anything, so a failed call shows in the record but leaves the stored files alone. The
 * seeding and inspection methods at the end take the same mutex but record nothing.
 */
#include "testing/memory_file_system.h"

#include <cerrno>

namespace qv {
namespace {

// True only for entries strictly below `folder`. The slash test keeps siblings apart: "/a/bc"
// starts with "/a/b" but has 'c' where the slash must be. The size test comes first so that this
// index is valid.
bool IsInside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

// The caller holds m_mutex, here and in ExistsLocked; taking it again would deadlock, as
// std::mutex is not recursive.
void MemoryFileSystem::Record(const std::string& operation, const std::string& path) {
  m_calls.push_back(operation + " " + path);
}

bool MemoryFileSystem::ExistsLocked(const std::string& path) const {
  return m_files.count(path) != 0 || m_folders.count(path) != 0;
}

bool MemoryFileSystem::Exists(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("Exists", path);
  return ExistsLocked(path);
}

FileStatus MemoryFileSystem::ReadAll(const std::string& path, std::string* bytes) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("ReadAll", path);
  // Folders are not in m_files, so without this test they would be reported as ENOENT. `bytes` is
  // untouched on failure.
  if (m_folders.count(path) != 0) return FileStatus::Failure("read", path, EISDIR);
  auto file = m_files.find(path);
  if (file == m_files.end()) return FileStatus::Failure("open", path, ENOENT);
  *bytes = file->second.bytes;
  return {};
}

FileStatus MemoryFileSystem::WriteWhole(const std::string& path, std::string_view bytes,
                                        unsigned newFileMode) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("WriteWhole", path);
  if (path.empty()) return FileStatus::Failure("open", path, ENOENT);
  if (m_folders.count(path) != 0) return FileStatus::Failure("open", path, EISDIR);
  // An existing file keeps its mode; `newFileMode` counts only when the entry is new. Parent
  // folders are not looked up.
  auto [file, made] = m_files.try_emplace(path);
  if (made) file->second.mode = newFileMode;
  file->second.bytes.assign(bytes);
  return {};
}

FileStatus MemoryFileSystem::WriteAtomically(const std::string& path, std::string_view bytes,
                                             unsigned newFileMode) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("WriteAtomically", path);
  if (path.empty()) return FileStatus::Failure("write", "(no file name)", ENOENT);
  if (m_folders.count(path) != 0) return FileStatus::Failure("rename", path + ".tmp", EISDIR);
  auto [file, made] = m_files.try_emplace(path);
  // The existing mode is narrowed, not replaced: 0755 written with 0600 becomes 0700, while 0640
  // written with 0644 stays 0640.
  if (made) file->second.mode = newFileMode;
  // As on the disk: a private file loses what group and others could do.
  if ((newFileMode & 077) == 0) file->second.mode &= ~077u;
  file->second.bytes.assign(bytes);
  return {};
}

FileStatus MemoryFileSystem::CreateExclusively(const std::string& path, std::string_view bytes,
                                               unsigned mode) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("CreateExclusively", path);
  if (ExistsLocked(path)) return FileStatus::Failure("create", path, EEXIST);
  m_files[path] = File{std::string(bytes), mode};
  return {};
}

FileStatus MemoryFileSystem::RenameWithoutReplacing(const std::string& from,
                                                    const std::string& to) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("RenameWithoutReplacing", from);
  auto file = m_files.find(from);
  if (file == m_files.end()) return FileStatus::Failure("rename", from, ENOENT);
  // A folder at `to` blocks the rename too, and so does renaming a file to its own name.
  if (ExistsLocked(to)) return FileStatus::Failure("rename", from, EEXIST);
  m_files[to] = std::move(file->second);
  m_files.erase(from);
  return {};
}

FileStatus MemoryFileSystem::Remove(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("Remove", path);
  if (m_folders.count(path) != 0) return FileStatus::Failure("remove", path, EISDIR);
  if (m_files.erase(path) == 0) return FileStatus::Failure("remove", path, ENOENT);
  return {};
}

FileStatus MemoryFileSystem::MakePrivateFolder(const std::string& prefix, std::string* path) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("MakePrivateFolder", prefix);
  *path = "/tmp/" + prefix + "-" + std::to_string(m_nextFolder++);
  m_folders[*path] = 0700;
  return {};
}

// Removes the whole tree below `path`, and succeeds even when no such folder exists.
FileStatus MemoryFileSystem::RemoveFolder(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("RemoveFolder", path);
  std::erase_if(m_files, [&](const auto& file) { return IsInside(file.first, path); });
  std::erase_if(m_folders, [&](const auto& folder) {
    return folder.first == path || IsInside(folder.first, path);
  });
  return {};
}

FileStatus MemoryFileSystem::ListFolder(const std::string& path,
                                        std::vector<std::string>* names) {
  std::lock_guard<std::mutex> hold(m_mutex);
  Record("ListFolder", path);
  if (m_folders.count(path) == 0) return FileStatus::Failure("opendir", path, ENOENT);
  // Reduces each path to its first component below the folder: for "/a", the file "/a/b/c" yields
  // "b". The set merges the repeats that deeper entries cause and sorts the names.
  std::set<std::string> found;
  auto collect = [&](const std::string& entry) {
    if (!IsInside(entry, path)) return;
    const std::string rest = entry.substr(path.size() + 1);
    found.insert(rest.substr(0, rest.find('/')));
  };
  for (const auto& file : m_files) collect(file.first);
  for (const auto& folder : m_folders) collect(folder.first);
  names->assign(found.begin(), found.end());
  return {};
}

void MemoryFileSystem::AddFile(const std::string& path, const std::string& bytes,
                               unsigned mode) {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_files[path] = File{bytes, mode};
}

// The marker tells a missing file from an empty one, which gives "".
std::string MemoryFileSystem::FileText(const std::string& path) const {
  std::lock_guard<std::mutex> hold(m_mutex);
  auto file = m_files.find(path);
  return file == m_files.end() ? "<missing>" : file->second.bytes;
}

unsigned MemoryFileSystem::ModeOf(const std::string& path) const {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (auto file = m_files.find(path); file != m_files.end()) return file->second.mode;
  if (auto folder = m_folders.find(path); folder != m_folders.end()) return folder->second;
  return 0;
}

std::vector<std::string> MemoryFileSystem::FilePaths() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::vector<std::string> paths;
  for (const auto& file : m_files) paths.push_back(file.first);
  return paths;
}

std::vector<std::string> MemoryFileSystem::Calls() const {
  std::lock_guard<std::mutex> hold(m_mutex);
  return m_calls;
}

// Matches only at the start of a record, so "Write" counts both WriteWhole and WriteAtomically,
// and "Remove" also counts RemoveFolder unless a space follows it.
int MemoryFileSystem::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> hold(m_mutex);
  int count = 0;
  for (const std::string& call : m_calls) {
    if (call.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

void MemoryFileSystem::ClearCalls() {
  std::lock_guard<std::mutex> hold(m_mutex);
  m_calls.clear();
}

}  // namespace qv
