#pragma once

#include <string>

namespace qv {

// Unit files in one folder of the file system.
//
// Threading: no state; any thread.
class UnitFileFolder {
 public:
  explicit UnitFileFolder(std::string folder) : m_folder(std::move(folder)) {}

  std::string PathOf(const std::string& unitName) const;
  // Creates the file with mode 0644, never replacing one: EEXIST when it is
  // there. A half-written file is removed again. 0 or an error number.
  int Create(const std::string& unitName, const std::string& text) const;
  // 0, or an error number (ENOENT when there is no such file).
  int Remove(const std::string& unitName) const;
  bool Contains(const std::string& unitName) const;

 private:
  std::string m_folder;
};

}  // namespace qv
