#pragma once

// Byte-level file helpers of the mail tests (the temporary folder and the
// failing file system are beside it in testing/). Used by the mail tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::mail_test {

namespace fs = std::filesystem;

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline fs::perms PermissionsOf(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

constexpr fs::perms kOwnerReadWrite =
    fs::perms::owner_read | fs::perms::owner_write;

// Why a test of the password's host key file skips where there is none
// (PasswordProtector::SealsWithHostKey).
constexpr char kNoHostKey[] = "the system protects the password here: there is no key file";

}  // namespace qv::mail_test
