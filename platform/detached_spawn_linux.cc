#include "platform/detached_spawn.h"

#include <spawn.h>
#include <sys/types.h>

#include <cerrno>

extern char** environ;

namespace qv {
namespace {

// Owns the attributes of one spawn.
class SpawnAttributes {
 public:
  SpawnAttributes() : m_error(::posix_spawnattr_init(&m_attributes)) {}
  ~SpawnAttributes() {
    if (m_error == 0) ::posix_spawnattr_destroy(&m_attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int Error() const { return m_error; }
  posix_spawnattr_t* Get() { return &m_attributes; }

 private:
  posix_spawnattr_t m_attributes{};
  int m_error;
};

}  // namespace

int SpawnDetached(const std::string& program, const std::vector<std::string>& arguments) {
  SpawnAttributes attributes;
  if (attributes.Error() != 0) return attributes.Error();
  if (int error = ::posix_spawnattr_setflags(attributes.Get(), POSIX_SPAWN_SETSID)) {
    return error;
  }
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // glibc's posix_spawnp reports a failed exec (no such program, no
  // permission) through its result, so the caller learns it here.
  pid_t child = 0;
  return ::posix_spawnp(&child, program.c_str(), nullptr, attributes.Get(), argv.data(),
                        environ);
}

}  // namespace qv
