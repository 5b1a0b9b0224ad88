#pragma once

// Test support: a fresh folder under the system temp folder, removed with
// everything in it when the object goes.

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qv {

class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
      std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("qvweb-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) m_path = candidate.string();
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder, ending with "/".
  std::string Path() const { return m_path + "/"; }

  // Writes `content` to the relative path, creating folders on the way;
  // returns the full path.
  std::string Write(const std::string& relative, const std::string& content) const {
    std::filesystem::path full = std::filesystem::path(m_path) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full.string();
  }

 private:
  std::string m_path;
};

}  // namespace qv
