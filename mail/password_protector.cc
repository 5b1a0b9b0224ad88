/*
 * Turns an SMTP password into base64 text for storage and back. Protect goes through the
 * platform's Seal and Unprotect through OpenSealed; the host key's side of that work is
 * SealWithHostKey and Open, which read the key file on each call and wipe their copy. Sealing may
 * create the key file, opening does not. Key problems share one log flag, which a successful Open
 * clears.
 */
#include "mail/password_protector.h"

#include <sodium.h>

#include <cstring>
#include <utility>

#include "mail/base64.h"

namespace qv {
namespace {

constexpr char kMagic[] = {'Q', 'V', 'P', 'W', '\x01'};
constexpr std::size_t kHeaderBytes = sizeof kMagic;
constexpr std::size_t kNonceBytes = crypto_secretbox_NONCEBYTES;
constexpr std::size_t kMacBytes = crypto_secretbox_MACBYTES;
// 5 + 24 + 16 = 45 bytes. kMagic has no closing NUL, so its sizeof is 5.
constexpr std::size_t kOverheadBytes = kHeaderBytes + kNonceBytes + kMacBytes;

static_assert(crypto_secretbox_KEYBYTES == PasswordProtector::kKeyBytes);

// sodium_init is safe to call again, but once is all it needs; the static's
// initialisation is itself thread-safe.
bool SodiumReady() {
  // sodium_init returns 0 at first, 1 when already done and -1 on failure. A failure is remembered
  // as well.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Wipes a text that held a password or key before its memory is released.
void Wipe(std::string& text) {
  // Unlike a plain memset, sodium_memzero is not optimised away.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

}  // namespace

// The key's bytes, wiped when it goes out of scope.
struct PasswordProtector::HostKey {
  unsigned char bytes[kKeyBytes] = {};
  HostKey() = default;
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;
  ~HostKey() { sodium_memzero(bytes, sizeof bytes); }
};

PasswordProtector::PasswordProtector(FileSystem& files, std::string keyPath,
                                     std::ostream& log)
    : m_files(files), m_keyPath(std::move(keyPath)), m_log(log) {}

std::optional<std::string> PasswordProtector::Protect(
    std::string_view password) {
  if (password.empty()) return std::string();
  if (password.size() > kMaxPasswordBytes) return std::nullopt;
  std::optional<std::string> block = Seal(password);
  if (!block) return std::nullopt;
  return Base64EncodeText(*block);
}

std::string PasswordProtector::Unprotect(std::string_view stored) {
  std::optional<std::string> bytes = Base64DecodeText(stored, MaxBlockBytes());
  if (!bytes) return {};
  std::optional<std::string> password = OpenSealed(*bytes);
  // No value from OpenSealed means the bytes are no block and may be the password itself. An empty
  // string means a block that did not open, and it must stay empty, or sealed bytes would be
  // passed on as a password.
  if (!password && bytes->size() <= kMaxPasswordBytes) password = *bytes;
  // Must follow the copy above, since these bytes may be the plain password.
  Wipe(*bytes);
  return password.value_or(std::string());
}

// The host key's sealing, the Linux program's protection
// (password_protector_linux.cc). The Windows program uses only
// IsHostKeyBlock, to recognise the blocks it cannot open.

bool PasswordProtector::IsHostKeyBlock(std::string_view bytes) {
  // The size test keeps memcmp within the text and lets Open subtract the overhead without
  // wrapping below zero.
  return bytes.size() >= kOverheadBytes &&
         std::memcmp(bytes.data(), kMagic, kHeaderBytes) == 0;
}

std::optional<std::string> PasswordProtector::SealWithHostKey(std::string_view password) {
  static_assert(kOverheadBytes + kMaxPasswordBytes == kMaxHostKeyBlockBytes);
  if (!SodiumReady()) return std::nullopt;
  HostKey key;
  if (!ReadOrCreateKey(&key)) return std::nullopt;
  // A 10-byte password gives 55 bytes: magic 0-4, nonce 5-28, MAC 29-44, encrypted password 45-54.
  std::string block(kOverheadBytes + password.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(block.data());
  std::memcpy(out, kMagic, kHeaderBytes);
  unsigned char* nonce = out + kHeaderBytes;
  // Two passwords sealed with the same nonce and key would reveal their XOR, so each seal draws a
  // new one.
  randombytes_buf(nonce, kNonceBytes);
  crypto_secretbox_easy(nonce + kNonceBytes, Bytes(password), password.size(),
                        nonce, key.bytes);
  return block;
}

std::string PasswordProtector::Open(std::string_view block) {
  HostKey key;
  const KeyState state = SodiumReady() ? ReadKey(&key) : KeyState::kUnreadable;
  switch (state) {
    case KeyState::kRead:
      break;
    case KeyState::kMissing:
      ReportOnce("E-mail settings: key file " + m_keyPath +
                 " is missing; the stored SMTP password reads as empty until "
                 "it is saved again");
      return {};
    case KeyState::kUnreadable:
      ReportOnce("E-mail settings: key file " + m_keyPath +
                 " cannot be read; the stored SMTP password reads as empty");
      return {};
    case KeyState::kNotAKey:
      ReportOnce("E-mail settings: key file " + m_keyPath +
                 " does not hold a key; the stored SMTP password reads as "
                 "empty");
      return {};
  }
  const unsigned char* nonce = Bytes(block) + kHeaderBytes;
  // For a 55-byte block, 55 - 5 - 24 = 26 sealed bytes, and 26 - 16 leaves a 10-byte password.
  const std::size_t sealedBytes = block.size() - kHeaderBytes - kNonceBytes;
  std::string password(sealedBytes - kMacBytes, '\0');
  if (crypto_secretbox_open_easy(
          reinterpret_cast<unsigned char*>(password.data()),
          nonce + kNonceBytes, sealedBytes, nonce, key.bytes) != 0) {
    ReportOnce("E-mail settings: the stored SMTP password does not open with "
               "key file " + m_keyPath +
               " (the key has changed); it reads as empty until it is saved "
               "again");
    return {};
  }
  m_problemReported = false;
  return password;
}

PasswordProtector::KeyState PasswordProtector::ReadKey(HostKey* key) {
  // Missing is kept apart from unreadable because ReadOrCreateKey makes a new key only for
  // kMissing.
  if (!m_files.Exists(m_keyPath)) return KeyState::kMissing;
  std::string bytes;
  if (!m_files.ReadAll(m_keyPath, &bytes)) return KeyState::kUnreadable;
  const bool isKey = bytes.size() == kKeyBytes;
  if (isKey) std::memcpy(key->bytes, bytes.data(), kKeyBytes);
  Wipe(bytes);
  return isKey ? KeyState::kRead : KeyState::kNotAKey;
}

// The key file is made whole and only where none exists, so of two
// processes saving at once one makes the key and the other reads it.
bool PasswordProtector::ReadOrCreateKey(HostKey* key) {
  KeyState state = ReadKey(key);
  if (state == KeyState::kMissing) {
    HostKey fresh;
    randombytes_buf(fresh.bytes, sizeof fresh.bytes);
    const std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes),
                                 sizeof fresh.bytes);
    // The fresh key is handed out only once it is in its file; a password sealed under an unsaved
    // key could not be opened later.
    if (m_files.CreateExclusively(m_keyPath, bytes, 0600)) {
      std::memcpy(key->bytes, fresh.bytes, kKeyBytes);
      return true;
    }
    // Creation also fails when another process was first, and this read then finds its key. If the
    // file is still missing, it could not be created.
    state = ReadKey(key);
  }
  switch (state) {
    case KeyState::kRead:
      return true;
    case KeyState::kMissing:
      ReportOnce("E-mail settings: key file " + m_keyPath +
                 " cannot be created; the SMTP password is not saved");
      return false;
    case KeyState::kUnreadable:
      ReportOnce("E-mail settings: key file " + m_keyPath +
                 " cannot be read; the SMTP password is not saved");
      return false;
    case KeyState::kNotAKey:
      ReportOnce("E-mail settings: key file " + m_keyPath +
                 " does not hold a key; the SMTP password is not saved");
      return false;
  }
  return false;
}

void PasswordProtector::ReportOnce(const std::string& line) {
  // exchange returns the former value, so only the first problem is written. One flag covers every
  // kind: after a missing key is reported on opening, a failed save adds no line until Open
  // succeeds.
  if (m_problemReported.exchange(true)) return;
  m_log << line << '\n';
  m_log.flush();
}

}  // namespace qv
