#pragma once

#include <string>

#include "platform/file_system.h"

namespace qv {

// A folder of this process's own under the system temporary folder, made
// with a fresh random name that no other process holds and readable by the
// owner only from the moment it exists; removed with everything in it when
// the object goes.
//
// Threading: made and destroyed by one thread; Path() may be read by any.
class PrivateFolder {
 public:
  // `prefix` starts the folder's name ("qvrlbnsvr-pages"); `files` (which
  // must outlive the folder) makes and removes it.
  PrivateFolder(const std::string& prefix, FileSystem& files);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool IsValid() const { return !m_path.empty(); }
  // The folder ending with "/", or empty when none could be made.
  const std::string& Path() const { return m_path; }
  // Why the folder could not be made; empty when it was.
  const std::string& Failure() const { return m_failure; }

 private:
  FileSystem& m_files;
  std::string m_path;
  std::string m_failure;
};

}  // namespace qv
