/*
 * Gives tests a real folder on disk through DefaultFileSystem. Failing to make the folder or write
 * a file throws, while failed reads come back empty.
 */
#include "testing/temp_folder.h"

#include <filesystem>
#include <stdexcept>

#include "platform/file_system.h"

namespace qv {

TempFolder::TempFolder() {
  const FileStatus made = DefaultFileSystem().MakePrivateFolder("qvtest", &m_path);
  // Throwing here means the destructor never runs for a folder that was not made.
  if (!made) throw std::runtime_error("no temporary folder: " + made.Text());
}

TempFolder::~TempFolder() { DefaultFileSystem().RemoveFolder(m_path); }

std::string TempFolder::Write(const std::string& relative, const std::string& content) const {
  const std::string full = PathOf(relative);
  // For "a/b.txt" this makes folder a before the file is written; existing folders are left as
  // they are.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  const FileStatus written = DefaultFileSystem().WriteWhole(full, content, kPublicFileMode);
  if (!written) throw std::runtime_error(written.Text());
  return full;
}

std::string TempFolder::Read(const std::string& relative) const {
  return ReadFileText(PathOf(relative));
}

std::vector<std::string> TempFolder::Names() const {
  std::vector<std::string> names;
  DefaultFileSystem().ListFolder(m_path, &names);
  return names;
}

std::string ReadFileText(const std::string& path) {
  std::string bytes;
  // Drops whatever a failed read may have left in the buffer.
  if (!DefaultFileSystem().ReadAll(path, &bytes)) bytes.clear();
  return bytes;
}

}  // namespace qv
