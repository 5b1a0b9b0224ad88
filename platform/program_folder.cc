/*
 * Cuts paths at "/" only, so the Windows ProgramFolder converts backslashes first.
 */
#include "platform/program_folder.h"

namespace qv {

std::string FolderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(path.substr(0, slash + 1));
}

}  // namespace qv
