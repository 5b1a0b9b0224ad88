#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace qv {

// Keeps the SMTP password of the e-mail settings file out of the clear.
//
// On Linux it is sealed (libsodium secretbox: XSalsa20 with a Poly1305 MAC)
// under a random 32-byte host key kept in a file of mode 0600, created on
// first use. The stored text is the base64 of this block:
//   "QVPW"  4 bytes  magic
//   0x01    1 byte   layout version
//   nonce  24 bytes  random, new for every seal
//   sealed 16 + n    MAC, then the n encrypted password bytes
//
// On Windows the system protects it for this machine (the protected-data
// API, ProtectForMachine): the stored text is the base64 of the system's
// block, and there is no key file. A block sealed by the Linux program does
// not open there: it reads as empty, with a line that says so.
//
// On both, a stored text whose bytes are no such block is taken as the
// password itself (a hand-written base64 of the plain password), so it
// keeps working and is sealed at the next save.
//
// Threading: not shared by itself; its owner serialises every call (the
// settings file's lock). The log stream is written under that same rule.
class PasswordProtector {
 public:
  static constexpr std::size_t kMaxPasswordBytes = 63;
  static constexpr std::size_t kKeyBytes = 32;

  // `keyPath`: the host key file (Linux). Lines about a key or a block that
  // cannot be used go to `log`, one until a sealed password opens again.
  PasswordProtector(FileSystem& files, std::string keyPath, std::ostream& log);
  PasswordProtector(const PasswordProtector&) = delete;
  PasswordProtector& operator=(const PasswordProtector&) = delete;

  // True where the password is sealed under the host key file (Linux);
  // false where the system protects it (Windows) and no key file is made.
  static bool SealsWithHostKey();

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

  // This platform's protection (password_protector_linux.cc, _win32.cc):
  // the block that keeps `password`, or none (with a line) when it cannot
  // be made; the password that `bytes` keep, empty (with a line) when they
  // are a block that does not open here, none when they are no block at all.
  std::optional<std::string> Seal(std::string_view password);
  std::optional<std::string> OpenSealed(std::string_view bytes);
  // The most bytes a stored text may decode to.
  static std::size_t MaxBlockBytes();

  // The host key's sealing, the Linux program's protection: magic and
  // version, nonce, MAC, password.
  static constexpr std::size_t kMaxHostKeyBlockBytes = 5 + 24 + 16 + kMaxPasswordBytes;
  static bool IsHostKeyBlock(std::string_view bytes);
  std::optional<std::string> SealWithHostKey(std::string_view password);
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
