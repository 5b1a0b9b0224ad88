/*
 * The constructor makes the folder and the destructor removes it; an empty m_path marks a failed
 * make and skips the removal.
 */
#include "console/private_folder.h"

namespace qv {

PrivateFolder::PrivateFolder(const std::string& prefix, FileSystem& files) : m_files(files) {
  std::string made;
  const FileStatus status = m_files.MakePrivateFolder(prefix, &made);
  if (!status) {
    m_failure = status.Text();
    return;
  }
  m_path = made + "/";
}

PrivateFolder::~PrivateFolder() {
  if (m_path.empty()) return;
  m_files.RemoveFolder(m_path.substr(0, m_path.size() - 1));
}

}  // namespace qv
