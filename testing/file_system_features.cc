/*
 * Probes the temporary folder by experiment: each check tries the feature on a scratch file of its
 * own and reads the result back, and an error counts as the feature being absent.
 */
#include "testing/file_system_features.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "testing/temp_folder.h"

namespace qv {

namespace fs = std::filesystem;

bool PermissionBitsAreKept() {
  TempFolder folder;
  const std::string probe = folder.Write("probe", "x");
  constexpr fs::perms kProbeBits = fs::perms::owner_read | fs::perms::owner_write;
  std::error_code error;
  fs::permissions(probe, kProbeBits, fs::perm_options::replace, error);
  if (error) return false;
  // A system that reports, say, 0666 after 0600 was set gives false here.
  return (fs::status(probe, error).permissions() & fs::perms::all) == kProbeBits;
}

bool SymbolicLinksCanBeMade() {
  TempFolder folder;
  const std::string target = folder.Write("target", "x");
  std::error_code error;
  fs::create_symlink(target, folder.PathOf("link"), error);
  return !error && fs::is_symlink(folder.PathOf("link"), error);
}

}  // namespace qv
