/*
 * Builds failure values and supplies those FileSystem methods that are not pure virtual, composed
 * from Exists and ReadAll of the derived class.
 */
#include <cerrno>
#include <cstring>

#include "platform/file_system.h"

namespace qv {

FileStatus FileStatus::Failure(const std::string& step, const std::string& path, int error) {
  FileStatus status;
  // IsOk() takes 0 for success, so a failure that comes without a number becomes EIO.
  status.m_error = error == 0 ? EIO : error;
  status.m_text = step + " " + path + ": " + std::strerror(status.m_error);
  return status;
}

bool FileStatus::IsAlreadyExists() const { return m_error == EEXIST; }

FileStatus FileSystem::ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                       std::string* bytes) {
  FileStatus status = ReadAll(path, bytes);
  // The limit is applied after ReadAll has loaded the whole file: five bytes with a limit of four
  // give EFBIG and no bytes.
  if (status && bytes->size() > maxBytes) {
    bytes->clear();
    return FileStatus::Failure("read", path, EFBIG);
  }
  return status;
}

FileStatus FileSystem::ModifiedAt(const std::string& path, int64_t*) {
  return FileStatus::Failure("stat", path, ENOSYS);
}

FileStatus FileSystem::ResolvePath(const std::string& path, std::string* resolved) {
  if (!Exists(path)) return FileStatus::Failure("resolve", path, ENOENT);
  *resolved = path;
  return {};
}

FileStatus FileSystem::ReadWithin(const std::string& path, const std::string& folder,
                                  std::string* resolved, std::string* bytes) {
  bytes->clear();
  FileStatus status = ResolvePath(path, resolved);
  if (!status) return status;
  // A prefix comparison, hence the "/" ending `folder`: "/a" would also match "/ab/x".
  if (resolved->compare(0, folder.size(), folder) != 0) {
    return FileStatus::Failure("resolve", path, EACCES);
  }
  return ReadAll(*resolved, bytes);
}

}  // namespace qv
