#include "console/private_folder.h"

#include <filesystem>
#include <random>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

PrivateFolder::PrivateFolder(const std::string& prefix) {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return;
  std::random_device random;
  std::uniform_int_distribution<unsigned long long> digits;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / (prefix + "-" + std::to_string(digits(random)));
    // create_directory fails when the name exists, so the folder is new and ours.
    if (!fs::create_directory(candidate, error)) continue;
    fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) {
      fs::remove(candidate, error);
      continue;
    }
    m_path = candidate.string() + "/";
    return;
  }
}

PrivateFolder::~PrivateFolder() {
  if (m_path.empty()) return;
  std::error_code ignored;
  fs::remove_all(m_path, ignored);
}

}  // namespace qv
