#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace qv {

// Keeps the SMTP password of the e-mail settings file out of the clear: it
// is sealed (libsodium secretbox: XSalsa20 with a Poly1305 MAC) under a
// random 32-byte host key kept in a file of mode 0600, created on first use.
//
// The stored text is the base64 of this block:
//   "QVPW"  4 bytes  magic
//   0x01    1 byte   layout version
//   nonce  24 bytes  random, new for every seal
//   sealed 16 + n    MAC, then the n encrypted password bytes
// A stored text whose bytes do not begin with the magic and version is taken
// as the password itself (a hand-written base64 of the plain password), so it
// keeps working and is sealed at the next save.
//
// Threading: not shared by itself; its owner serialises every call (the
// settings file's lock). The log stream is written under that same rule.
class PasswordProtector {
 public:
  static constexpr std::size_t kMaxPasswordBytes = 63;
  static constexpr std::size_t kKeyBytes = 32;

  // `keyPath`: the host key file. Lines about a key that cannot be used go
  // to `log`, one until a sealed password opens again.
  PasswordProtector(FileSystem& files, std::string keyPath, std::ostream& log);
  PasswordProtector(const PasswordProtector&) = delete;
  PasswordProtector& operator=(const PasswordProtector&) = delete;

  // The text to store for `password`: the base64 of its sealed block, or the
  // empty text for the empty password (nothing to protect, and no key is
  // made for it). Nothing when the password is longer than
  // kMaxPasswordBytes or no key can be read or made: the password is then
  // not to be stored at all.
  std::optional<std::string> Protect(std::string_view password);

  // The password that the stored text holds. Empty when the text is not
  // strict base64, when it decodes to more than kMaxPasswordBytes of plain
  // password, or when it is a sealed block that does not open (key file
  // missing, unreadable or changed); those key problems are logged, never
  // with the stored bytes.
  std::string Unprotect(std::string_view stored);

 private:
  enum class KeyState { kRead, kMissing, kUnreadable, kNotAKey };
  struct HostKey;

  KeyState ReadKey(HostKey* key);
  bool ReadOrCreateKey(HostKey* key);
  std::string Open(std::string_view block);
  void ReportOnce(const std::string& line);

  FileSystem& m_files;
  const std::string m_keyPath;
  std::ostream& m_log;
  std::atomic<bool> m_problemReported{false};
};

}  // namespace qv
