/*
 * Reads a file into the caller's block and returns its size; 0 covers a failed read, an empty file
 * and exhausted memory alike, and the block is then empty.
 */
#include <new>
#include <string>
#include <vector>

#include "web/http_response.h"

namespace qv {

std::size_t ReadWholeFile(FileSystem& files, const std::string& path, std::vector<char>& block) {
  block.clear();
  try {
    std::string bytes;
    if (!files.ReadAll(path, &bytes)) return 0;
    block.assign(bytes.begin(), bytes.end());
    return block.size();
  } catch (const std::bad_alloc&) {
    block.clear();
    block.shrink_to_fit();
    return 0;
  } catch (const std::length_error&) {
    block.clear();
    return 0;
  }
}

}  // namespace qv
