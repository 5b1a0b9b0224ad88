#pragma once

#include <string>

namespace qv {

// A folder of this process's own under the system temporary folder, made
// with a fresh random name that no other process holds and readable by the
// owner only; removed with everything in it when the object goes.
//
// Threading: made and destroyed by one thread; Path() may be read by any.
class PrivateFolder {
 public:
  // `prefix` starts the folder's name ("qvrlbnsvr-pages").
  explicit PrivateFolder(const std::string& prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  bool IsValid() const { return !m_path.empty(); }
  // The folder ending with "/", or empty when none could be made.
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace qv
