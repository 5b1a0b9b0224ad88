/*
 * Creates, removes and looks up unit files by plain name inside one folder. Each operation checks
 * the name before PathOf joins it to the folder, since PathOf itself checks nothing.
 */
#include "platform/unit_file_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace qv {
namespace {

// Writes the whole text and syncs it: 0, or the errno of what failed.
int WriteAndSync(int fd, const std::string& text) {
  if (int error = WriteAll(fd, text)) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// A unit name is one file name: nothing that could leave the folder.
bool IsPlainName(const std::string& name) {
  // A null byte would cut the path short at c_str().
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::string UnitFileFolder::PathOf(const std::string& unitName) const {
  std::string path = m_folder;
  // An empty folder gets no separator, so the path stays relative instead of starting at the root.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + unitName;
}

int UnitFileFolder::Create(const std::string& unitName, const std::string& text) const {
  if (!IsPlainName(unitName)) return EINVAL;
  std::string path = PathOf(unitName);
  // O_EXCL makes the existence check and the creation one step, so two creators cannot both
  // succeed.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file.Valid()) return errno;
  int error = WriteAndSync(file.Get(), text);
  if (error != 0) {
    // `error` already holds the cause, so closing and unlinking may change errno.
    file.Reset();
    ::unlink(path.c_str());
  }
  return error;
}

int UnitFileFolder::Remove(const std::string& unitName) const {
  if (!IsPlainName(unitName)) return EINVAL;
  return ::unlink(PathOf(unitName).c_str()) == 0 ? 0 : errno;
}

bool UnitFileFolder::Contains(const std::string& unitName) const {
  struct stat info {};
  return IsPlainName(unitName) && ::stat(PathOf(unitName).c_str(), &info) == 0;
}

}  // namespace qv
