#include "console/config_store.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/hex_to_int.h"
#include "common/line_priority.h"
#include "common/is_utf8.h"
#include "common/xml_nesting_depth.h"
#include "common/xml_parse_text.h"
#include "platform/stream_capture.h"

namespace qv {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Appends the pieces of `text` between '/' and '\\' (empty ones dropped),
// with blanks and parentheses turned into '_'.
void AppendPathPieces(std::string_view text, std::vector<std::string>& pieces) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    if (end > start) {
      std::string& piece = pieces.emplace_back(text.substr(start, end - start));
      for (char& c : piece) {
        if (c == ' ' || c == '(' || c == ')') c = '_';
      }
    }
    start = end + 1;
  }
}

// The pieces of path and name joined by '/': path and name never share a
// piece. Every setting is read through here, so it builds no joined copy
// and the vector grows once for the usual depth.
std::vector<std::string> SplitPath(const char* path, const char* name) {
  std::vector<std::string> pieces;
  pieces.reserve(4);
  AppendPathPieces(path, pieces);
  AppendPathPieces(name, pieces);
  return pieces;
}

// Whether the document, once printed, can read `name` back as the same
// element name. Anything else would be written raw into the markup and
// leave a file that no longer parses.
bool IsStorableName(const std::string& name) {
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  auto follower = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':';
  };
  if (name.empty() || !letter(name[0])) return false;
  for (char c : name) {
    if (!follower(c)) return false;
  }
  return true;
}

// Empty, or white space only as TinyXML reads it (isspace(), so also
// vertical tab and form feed): TinyXML keeps no such text beside elements.
bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

bool TooLong(const char* path, const char* name) {
  return std::strlen(path) + std::strlen(name) > ConfigStore::kMaxPathLength;
}

// The document exactly as TinyXML writes it to a file.
std::optional<std::string> PrintDocument(const TiXmlDocument& document) {
  return CaptureStream([&document](std::FILE* stream) { return document.SaveFile(stream); });
}

// "20240131-235959", UTC.
std::string TimestampNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u-%02ld%02ld%02ld",
                static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

// "%x" of the value; narrower numbers widen without a change of value.
std::string HexText(uint32_t value) {
  char text[8];
  const auto result = std::to_chars(text, text + sizeof text, value, 16);
  return std::string(text, result.ptr);
}

// A setting's hexadecimal text read into a 10-byte buffer, as a Number cut to
// its width. False, leaving `value` alone, without a value pointer or when
// the text cannot be read.
template <typename Number>
bool GetHexNumber(ConfigStore& store, const char* path, const char* name, Number* value) {
  char text[10] = {};
  if (value == nullptr || !store.GetString(path, name, text, sizeof text)) {
    return false;
  }
  *value = static_cast<Number>(HexToInt(text));
  return true;
}

// Every notice tells of a settings file or a setting that could not be used.
void PrintLine(const std::string& line) {
  std::fprintf(stdout, "%s%s\n", LinePrefix(kLineWarning), line.c_str());
  std::fflush(stdout);
}

}  // namespace

ConfigStore::ConfigStore(FileSystem& files)
    : m_files(files), m_notice(PrintLine) {}

ConfigStore::~ConfigStore() { SaveIfDirty(); }

void ConfigStore::SetFileName(const std::string& path) {
  CriticalLock::Holder hold(m_lock);
  m_filePath = path;
}

void ConfigStore::SetNoticeSink(NoticeSink sink) {
  CriticalLock::Holder hold(m_lock);
  m_notice = std::move(sink);
}

bool ConfigStore::Load() {
  CriticalLock::Holder hold(m_lock);
  return LoadLocked();
}

bool ConfigStore::Reload(std::string* cause) {
  CriticalLock::Holder hold(m_lock);
  if (!m_loaded) return LoadLocked();
  if (m_dirty) {
    *cause = "changes not yet written are kept";
    return false;
  }
  std::string bytes;
  const FileStatus read = m_files.ReadRegularFile(m_filePath, kMaxFileBytes, &bytes);
  if (!read) {
    *cause = read.Text();
    return false;
  }
  if (XmlNestingDepth(bytes, kMaxDepth) > kMaxDepth) {
    *cause = "elements nested deeper than " + std::to_string(kMaxDepth);
    return false;
  }
  TiXmlDocument previous(m_document);
  if (ParseFileContent(bytes)) return true;
  *cause = m_document.ErrorDesc();
  m_document = previous;
  return false;
}

// Removes the temporary files that saves killed part-way left beside the
// settings file ("<name>.tmp-" and 12 letters or digits).
void ConfigStore::RemoveLeftoverTemporaries() {
  const size_t slash = m_filePath.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : m_filePath.substr(0, slash);
  const std::string prefix =
      (slash == std::string::npos ? m_filePath : m_filePath.substr(slash + 1)) + ".tmp-";
  std::vector<std::string> names;
  if (!m_files.ListFolder(folder, &names)) return;
  for (const std::string& name : names) {
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const bool generated = std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    if (generated) m_files.Remove(folder + "/" + name);
  }
}

bool ConfigStore::LoadLocked() {
  m_dirty = false;
  m_loaded = true;
  m_saveBlocked = false;
  if (!m_filePath.empty()) RemoveLeftoverTemporaries();
  std::string bytes;
  const FileStatus read = m_files.ReadRegularFile(m_filePath, kMaxFileBytes, &bytes);
  const bool tooDeep = read && XmlNestingDepth(bytes, kMaxDepth) > kMaxDepth;
  if (read && !tooDeep && ParseFileContent(bytes)) return true;
  std::string reason;
  // Nothing is lost by starting afresh over a missing file or one of blanks
  // only; anything else (also text that TinyXML calls "empty") is kept.
  bool holdsSomething = false;
  if (tooDeep) {
    reason = "elements nested deeper than " + std::to_string(kMaxDepth);
    holdsSomething = true;
  } else if (read) {
    reason = m_document.ErrorDesc();
    holdsSomething = bytes.find_first_not_of(" \t\r\n") != std::string::npos;
  } else {
    m_document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    reason = std::string(m_document.ErrorDesc()) + ": " + read.Text();
    holdsSomething = m_files.Exists(m_filePath);
  }
  if (holdsSomething) KeepUnreadableFileAside(reason);
  m_document.Clear();
  m_document.ClearError();
  m_document.SetValue(m_filePath);
  return false;
}

bool ConfigStore::ParseFileContent(const std::string& bytes) {
  m_document.Clear();
  m_document.SetValue(m_filePath);
  // A zero byte has no place in XML. TinyXML's own loading would end the
  // text there, and the next save would drop whatever follows it; such a
  // file is kept aside whole instead, like any other that does not parse.
  if (bytes.find('\0') != std::string::npos) {
    m_document.SetError(TiXmlBase::TIXML_ERROR_EMBEDDED_NULL, nullptr, nullptr,
                        TIXML_ENCODING_UNKNOWN);
    return false;
  }
  m_document.Parse(XmlParseText(bytes).c_str());
  if (m_document.Error()) return false;
  // TinyXML accepts some malformed text (a broken declaration, say) and
  // prints it back in a form that reads differently: saving such a
  // document would change or lose settings at the next start. Only a
  // document that reads back as it prints is used.
  const std::optional<std::string> printed = PrintDocument(m_document);
  TiXmlDocument again;
  if (printed) again.Parse(XmlParseText(*printed).c_str());
  const std::optional<std::string> reprinted =
      printed && !again.Error() ? PrintDocument(again) : std::nullopt;
  if (!reprinted || *reprinted != *printed) {
    m_document.SetError(TiXmlBase::TIXML_ERROR_PARSING_DECLARATION, nullptr, nullptr,
                        TIXML_ENCODING_UNKNOWN);
    return false;
  }
  return true;
}

void ConfigStore::KeepUnreadableFileAside(const std::string& reason) {
  const std::string stem = m_filePath + ".bad-" + TimestampNow();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string aside =
        attempt == 0 ? stem : stem + "-" + std::to_string(attempt);
    if (m_files.RenameWithoutReplacing(m_filePath, aside)) {
      Notice("Settings file " + m_filePath + " cannot be read (" + reason +
             "); kept as " + aside + ", starting with empty settings");
      return;
    }
    if (!m_files.Exists(aside)) break;
  }
  m_saveBlocked = true;
  Notice("Settings file " + m_filePath + " cannot be read (" + reason +
         ") and cannot be renamed aside; settings will not be saved");
}

bool ConfigStore::SaveIfDirty() {
  CriticalLock::Holder hold(m_lock);
  if (!m_dirty) return true;
  std::string cause;
  if (!SaveLocked(cause)) {
    m_lastSaveFailed = true;
    Notice("Settings file " + m_filePath + " could not be written" +
           (cause.empty() ? "" : ": " + cause));
    return false;
  }
  m_lastSaveFailed = false;
  m_dirty = false;
  return true;
}

bool ConfigStore::LastSaveFailed() {
  CriticalLock::Holder hold(m_lock);
  return m_lastSaveFailed;
}

bool ConfigStore::EndDeferral() {
  CriticalLock::Holder hold(m_lock);
  if (--m_deferrals > 0) return true;
  return SaveIfDirty();
}

ConfigStore::DeferredSave::DeferredSave(ConfigStore& store) : m_store(store) {
  CriticalLock::Holder hold(m_store.m_lock);
  ++m_store.m_deferrals;
}

ConfigStore::DeferredSave::~DeferredSave() { Finish(); }

bool ConfigStore::DeferredSave::Finish() {
  if (!m_open) return true;
  m_open = false;
  return m_store.EndDeferral();
}

bool ConfigStore::SaveLocked(std::string& cause) {
  if (m_saveBlocked) return false;
  std::optional<std::string> text = PrintDocument(m_document);
  if (!text) return false;
  const FileStatus written =
      m_files.WriteAtomically(m_document.ValueStr(), *text, kPrivateFileMode);
  cause = written.Text();
  return written.IsOk();
}

void ConfigStore::Notice(const std::string& line) {
  if (m_notice) m_notice(line);
}

TiXmlNode* ConfigStore::Walk(const std::vector<std::string>& pieces,
                             bool create) {
  TiXmlNode* current = &m_document;
  for (const std::string& piece : pieces) {
    TiXmlNode* next = current->FirstChildElement(piece.c_str());
    if (next == nullptr) {
      if (!create) return nullptr;
      // A blank value beside elements does not survive the file (the
      // element prints as its children only, or TinyXML drops the blank
      // text when it reads): drop it, so that the document in memory stays
      // the one the next start reads.
      TiXmlNode* text = current->FirstChild();
      if (text != nullptr && text->ToText() != nullptr && IsBlank(text->ValueStr())) {
        current->RemoveChild(text);
      }
      next = current->LinkEndChild(new TiXmlElement(piece.c_str()));
    }
    current = next;
  }
  return current;
}

bool ConfigStore::SetString(const char* path, const char* name,
                            const char* value) {
  if (path == nullptr || name == nullptr || value == nullptr) return false;
  {
    CriticalLock::Holder hold(m_lock);
    if (!m_loaded) LoadLocked();
    if (TooLong(path, name)) return false;
    const std::vector<std::string> pieces = SplitPath(path, name);
    if (pieces.empty()) return false;
    for (const std::string& piece : pieces) {
      if (!IsStorableName(piece)) return false;
    }
    if (!IsUtf8(value)) return false;
    // A value goes into a leaf; putting one into an element that holds
    // other nodes would rename or bury them.
    TiXmlNode* existing = Walk(pieces, false);
    TiXmlNode* first = existing ? existing->FirstChild() : nullptr;
    if (first != nullptr && first->ToText() == nullptr) return false;
    // Nor can the file hold a blank value beside elements: it reads back as
    // the elements alone.
    if (first != nullptr && IsBlank(value) && first->NextSibling() != nullptr) return false;
    TiXmlNode* element = existing ? existing : Walk(pieces, true);
    if (first != nullptr) {
      first->SetValue(value);
    } else {
      element->LinkEndChild(new TiXmlText(value));
    }
    m_dirty = true;
    if (m_deferrals > 0) return true;
  }
  SaveIfDirty();
  return true;
}

bool ConfigStore::GetString(const char* path, const char* name, char* buffer,
                            size_t size) {
  if (path == nullptr || name == nullptr || buffer == nullptr || size < 2) {
    return false;
  }
  CriticalLock::Holder hold(m_lock);
  if (!m_loaded) LoadLocked();
  if (TooLong(path, name)) return false;
  const TiXmlNode* element = Walk(SplitPath(path, name), false);
  if (element == nullptr) return false;
  std::memset(buffer, 0, size);
  size_t used = 0;
  for (const TiXmlNode* child = element->FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    const std::string& text = child->ValueStr();
    if (text.size() + 1 > size - used) break;
    std::memcpy(buffer + used, text.c_str(), text.size() + 1);
    used += text.size() + 1;
  }
  return true;
}

bool ConfigStore::SetBytes(const char* path, const char* name,
                           const uint8_t* bytes, size_t count) {
  if (bytes == nullptr) return false;
  std::string text(2 * count, '0');
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return SetString(path, name, text.c_str());
}

bool ConfigStore::GetBytes(const char* path, const char* name, uint8_t* bytes,
                           size_t count) {
  if (bytes == nullptr || count > (SIZE_MAX - 2) / 2) return false;
  std::vector<char> text(2 * count + 2, '\0');
  const bool found = GetString(path, name, text.data(), text.size());
  auto nibble = [](char c) -> uint8_t {
    const char* at = c == '\0' ? nullptr : std::strchr(kDigits, c);
    return at ? static_cast<uint8_t>(at - kDigits) : 0;
  };
  for (size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 |
                                    nibble(text[2 * i + 1]));
  }
  return found;
}

bool ConfigStore::SetInt(const char* path, const char* name, int32_t value) {
  return SetString(path, name, HexText(static_cast<uint32_t>(value)).c_str());
}

bool ConfigStore::SetShort(const char* path, const char* name,
                           uint16_t value) {
  return SetString(path, name, HexText(value).c_str());
}

bool ConfigStore::SetByte(const char* path, const char* name, uint8_t value) {
  return SetString(path, name, HexText(value).c_str());
}

bool ConfigStore::GetInt(const char* path, const char* name, int32_t* value) {
  return GetHexNumber(*this, path, name, value);
}

bool ConfigStore::GetShort(const char* path, const char* name,
                           uint16_t* value) {
  return GetHexNumber(*this, path, name, value);
}

bool ConfigStore::GetByte(const char* path, const char* name,
                          uint8_t* value) {
  return GetHexNumber(*this, path, name, value);
}

ConfigStore& ProcessConfigStore() {
  static ConfigStore store(DefaultFileSystem());
  return store;
}

}  // namespace qv
