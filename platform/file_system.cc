#include <cerrno>
#include <cstring>

#include "platform/file_system.h"

namespace qv {

FileStatus FileStatus::Failure(const std::string& step, const std::string& path, int error) {
  FileStatus status;
  status.m_error = error == 0 ? EIO : error;
  status.m_text = step + " " + path + ": " + std::strerror(status.m_error);
  return status;
}

bool FileStatus::IsAlreadyExists() const { return m_error == EEXIST; }

}  // namespace qv
