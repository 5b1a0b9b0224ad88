/*
 * Turns request names into numbers, either by looking up the whole name in a fixed table or by
 * reading the hexadecimal tail of a name as an index.
 */
#include "console/cgi_names.h"

#include <functional>
#include <map>

#include "common/hex_to_int.h"

namespace qv {
namespace {

// The std::less<> comparator lets find() take a string_view directly, without building a
// std::string for each lookup.
const std::map<std::string, int, std::less<>>& NameTable() {
  static const std::map<std::string, int, std::less<>> table = {
      {"controllers.cgi", kCgiControllers},
      {"snmp.cgi", kCgiSnmp},
      {"email.cgi", kCgiEmail},
      {"SetSmtp", kCgiSetSmtp},
      {"AddRecipient", kCgiAddRecipient},
      {"DeleteRecipient", kCgiDeleteRecipient},
      {"ShowEmail", kCgiShowEmail},
      {"ShowSnmp", kCgiShowSnmp},
      {"SetSnmp", kCgiSetSnmp},
  };
  return table;
}

}  // namespace

int LookupCgiCode(std::string_view name) {
  auto found = NameTable().find(name);
  return found == NameTable().end() ? kCgiControllers : found->second;
}

int ParseIndexSuffix(std::string_view name) {
  const std::size_t underscore = name.rfind('_');
  if (underscore == std::string_view::npos) return -1;
  // With a trailing '_' the offset equals the name's length, which substr() accepts, giving empty
  // text.
  return static_cast<int>(HexToInt(name.substr(underscore + 1)));
}

}  // namespace qv
