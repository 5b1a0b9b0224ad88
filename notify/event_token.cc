#include "notify/event_token.h"

#include "console/settings_layout.h"
#include "common/line_priority.h"

namespace qv {
namespace {

// Room for a long stored value, so that its length can be told; a longer
// one reads as empty and is refused all the same.
constexpr size_t kReadBufferSize = 256;

}  // namespace

bool IsValidEventToken(std::string_view token) {
  if (token.size() != kEventTokenLength) return false;
  for (unsigned char byte : token) {
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

std::string ReadEventToken(ConfigStore& store, std::ostream& out) {
  char stored[kReadBufferSize] = {};
  if (!store.GetString(settings::kRootPath, settings::kEventToken, stored, sizeof(stored))) {
    store.SetString(settings::kRootPath, settings::kEventToken, kDefaultEventToken);
    return kDefaultEventToken;
  }
  if (IsValidEventToken(stored)) return stored;
  // The stored value is not shown: it may be most of a real token.
  out << LinePrefix(kLineWarning) << "Setting eventtoken refused: it must be exactly " << kEventTokenLength
      << " printable ASCII characters; the default is used.\n";
  out.flush();
  return kDefaultEventToken;
}

}  // namespace qv
