#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "web/http_response.h"

namespace qv {

// Reads in chunks: first 15360 bytes, then doubling the capacity for as long
// as every read fills it.
std::size_t ReadWholeFile(const std::string& path, std::vector<char>& block) {
  block.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return 0;
  try {
    std::size_t capacity = 15360;
    std::size_t total = 0;
    for (;;) {
      block.resize(capacity);
      file.read(block.data() + total, static_cast<std::streamsize>(capacity - total));
      std::size_t got = static_cast<std::size_t>(file.gcount());
      total += got;
      if (total < capacity) break;
      capacity *= 2;
    }
    block.resize(total);
    return total;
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
