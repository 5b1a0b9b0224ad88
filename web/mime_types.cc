/*
 * Finds a content type from the text after a path's last dot. The pairs are written grouped by
 * type, then flattened into a map keyed by extension on the first lookup or size query, and that
 * one map serves all later calls. Matching is exact and case-sensitive, and a path without a match
 * gives an empty type, not a default.
 */
#include <map>
#include <string>
#include <string_view>

#include "web/http_response.h"

namespace qv {
namespace {

// The lists' backing arrays last only as long as the array in BuildMimeTable, so a group must not
// be kept beyond it; the map holds its own copies of the text.
struct TypeGroup {
  const char* type;
  std::initializer_list<const char*> extensions;
};

// std::less<> lets find take a string_view directly, without building a std::string for each
// lookup.
std::map<std::string, std::string, std::less<>> BuildMimeTable() {
  const TypeGroup groups[] = {
      {"application/xml", {"xsl", "xml"}},
      {"application/octet-stream", {"log", "bin", "dll", "exe"}},
      {"application/msword", {"doc"}},
      {"application/pdf", {"pdf"}},
      {"application/pkcs7-mime", {"p7c"}},
      {"application/postscript", {"ai", "eps", "ps"}},
      {"application/rtf", {"rtf"}},
      {"application/vnd.fdf", {"fdf"}},
      {"application/x-arj", {"arj"}},
      {"application/x-gzip", {"gz"}},
      {"application/x-java-class", {"class"}},
      {"application/x-javascript", {"js"}},
      {"application/x-lzh", {"lzh"}},
      {"application/x-ms-shortcut", {"lnk"}},
      {"application/x-tar", {"tar"}},
      {"application/x-winhelp", {"hlp"}},
      {"application/x-x509-ca-cert", {"cer"}},
      {"application/zip", {"zip"}},
      {"application/x-compressed", {"cab"}},
      {"audio/aiff", {"aif", "aifc", "aiff"}},
      {"audio/basic", {"au", "snd"}},
      {"audio/midi", {"mid", "rmi"}},
      {"audio/mpeg", {"mp3"}},
      {"audio/voxware", {"vox"}},
      {"audio/wav", {"wav"}},
      {"audio/x-pn-realaudio", {"ra", "ram"}},
      {"image/bmp", {"bmp"}},
      {"image/gif", {"gif"}},
      {"image/jpeg", {"jpeg", "jpg"}},
      {"image/tiff", {"tif", "tiff"}},
      {"image/xbm", {"xbm"}},
      {"model/vrml", {"wrl"}},
      {"text/html", {"htm", "html"}},
      {"text/plain", {"c", "cpp", "def", "h", "txt"}},
      {"text/richtext", {"rtx"}},
      {"text/x-java-source", {"java"}},
      {"text/css", {"css"}},
      {"video/mpeg", {"mpeg", "mpg", "mpe"}},
      {"video/msvideo", {"avi"}},
      {"video/quicktime", {"mov", "qt"}},
      {"wwwserver/html-ssi", {"shtml"}},
      {"wwwserver/isapi", {"asa", "asp", "cfm", "dbm", "isa", "plx"}},
  };
  std::map<std::string, std::string, std::less<>> table;
  for (const TypeGroup& group : groups) {
    // emplace keeps the entry already there, so an extension listed under two types would stay
    // with the earlier group.
    for (const char* extension : group.extensions) table.emplace(extension, group.type);
  }
  return table;
}

// Built on first use (thread-safe static initialisation), read-only after.
const std::map<std::string, std::string, std::less<>>& MimeTable() {
  static const auto table = BuildMimeTable();
  return table;
}

}  // namespace

void LookupMimeType(const std::string& path, std::string& type) {
  // Cleared first so that no earlier value of the caller's survives the return for a path without
  // a dot.
  type.clear();
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return;
  // "a.tar.gz" looks up "gz"; a trailing dot looks up an empty text, which matches no entry.
  auto found = MimeTable().find(std::string_view(path).substr(dot + 1));
  if (found != MimeTable().end()) type = found->second;
}

std::size_t MimeTableSize() { return MimeTable().size(); }

}  // namespace qv
