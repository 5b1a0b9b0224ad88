#pragma once

// The tests' one temporary folder: made fresh (owner-only, by mkdtemp) under
// the system's temporary folder, removed with everything in it when the
// object goes.

#include <string>
#include <vector>

namespace qv {

// Threading: made and destroyed by one thread; the paths may be read by any.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, ending with "/".
  std::string Path() const { return m_path + "/"; }
  // The folder without the trailing "/".
  const std::string& Folder() const { return m_path; }
  // The full path of `relative` inside the folder.
  std::string PathOf(const std::string& relative) const { return m_path + "/" + relative; }

  // Writes `content` to the relative path, creating folders on the way;
  // returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const;
  // The content of the relative path, empty when it cannot be read.
  std::string Read(const std::string& relative) const;
  // The names directly inside the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string m_path;
};

// The content of the file at the full `path`, empty when it cannot be read.
std::string ReadFileText(const std::string& path);

}  // namespace qv
