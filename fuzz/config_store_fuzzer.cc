// The settings store on a settings file the input holds, then operations
// whose paths, names and values come from the input. Lines after the first
// "\n====\n" are operations: "path\tname\tvalue" sets, "path\tname" gets.
// What a set accepted reads back the same, and after a save and a fresh
// load every element reads back as the store last showed it.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "console/config_store.h"
#include "testing/memory_file_system.h"

namespace {

constexpr char kPath[] = "/etc/qv/qvrlbnsvr.conf";

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// The first text of the element as GetString gives it into `size` bytes (a
// text that does not fit reads as empty).
std::string Get(qv::ConfigStore& store, const std::string& path, const std::string& name,
                size_t size = 256) {
  std::vector<char> buffer(size);
  if (!store.GetString(path.c_str(), name.c_str(), buffer.data(), size)) return "<missing>";
  return buffer.data();
}

// White space as TinyXML reads it: isspace() in the C locale, so vertical
// tab and form feed too.
bool IsXmlSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// `text` with each run of white space as one space, none at the ends.
std::string Condensed(const std::string& text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (IsXmlSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n====\n");
  const std::string file(input.substr(0, split));
  const std::string_view operations =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 6);

  qv::MemoryFileSystem files;
  files.AddFile(kPath, file);
  std::vector<std::pair<std::string, std::string>> stored;  // (path, name)
  std::vector<std::string> last;  // what the first store shows for each at the end
  // Both stores are compared on whole texts, read into a buffer that any
  // text of the input fits. Into a smaller one a text longer than it reads
  // as empty, and a later set with runs of blanks can make a stored element
  // that long: the reload condenses them, the text fits, and the two reads
  // differ although the store kept and wrote it as it should.
  const size_t whole = size + 2;
  {
    qv::ConfigStore store(files);
    store.SetFileName(kPath);
    store.SetNoticeSink([](const std::string& line) {
      if (std::getenv("QV_FUZZ_EXPLAIN") != nullptr) std::fprintf(stderr, "%s\n", line.c_str());
    });
    qv::ConfigStore::DeferredSave oneSave(store);
    for (const std::string& line : Split(operations, '\n')) {
      std::vector<std::string> fields = Split(line, '\t');
      if (fields.size() < 2) continue;
      for (std::string& field : fields) field = field.c_str();  // C strings end at NUL
      if (fields.size() == 2) {
        Get(store, fields[0], fields[1]);
        uint8_t bytes[8];
        store.GetBytes(fields[0].c_str(), fields[1].c_str(), bytes, sizeof bytes);
        int32_t number = 0;
        store.GetInt(fields[0].c_str(), fields[1].c_str(), &number);
        continue;
      }
      const std::string& value = fields[2];
      if (!store.SetString(fields[0].c_str(), fields[1].c_str(), value.c_str())) continue;
      // TinyXML condenses white space in what it reads back; compare only
      // values whose text survives that, and that fit the buffer.
      const bool plain =
          value.size() < 200 && std::none_of(value.begin(), value.end(), IsXmlSpace);
      if (plain && Get(store, fields[0], fields[1]) != value) std::abort();
      if (plain) stored.emplace_back(fields[0], fields[1]);
    }
    // Different paths may name one element ("/root/a" + "b", "/root" +
    // "a\\b"): what counts is what the store shows now.
    for (const auto& [path, name] : stored) last.push_back(Get(store, path, name, whole));
  }
  // A fresh store reads what the last one saved (a later set of the same
  // element may have replaced an earlier one: check the last of each).
  qv::ConfigStore reloaded(files);
  reloaded.SetFileName(kPath);
  reloaded.SetNoticeSink([](const std::string&) {});
  for (size_t i = 0; i < stored.size(); ++i) {
    // TinyXML condenses runs of white space when it reads; that is its
    // documented reading, not a loss.
    const std::string now = Get(reloaded, stored[i].first, stored[i].second, whole);
    if (Condensed(now) != Condensed(last[i])) {
      if (std::getenv("QV_FUZZ_EXPLAIN") != nullptr) {
        std::fprintf(stderr, "[%s][%s] was [%s] now [%s]\nfile [%s]\n", stored[i].first.c_str(),
                     stored[i].second.c_str(), last[i].c_str(), now.c_str(),
                     files.FileText(kPath).c_str());
        for (const std::string& name : files.FilePaths()) std::fprintf(stderr, "path %s\n", name.c_str());
        for (const std::string& call : files.Calls()) std::fprintf(stderr, "call %s\n", call.c_str());
      }
      std::abort();
    }
  }
  return 0;
}
