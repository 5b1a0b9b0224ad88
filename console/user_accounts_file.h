#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/counting_gate.h"
#include "console/password_hasher.h"
#include "console/user_accounts.h"
#include "platform/file_system.h"

namespace qv {

// What a change of the accounts file came to.
enum class AccountChange {
  kDone,
  kNameTaken,       // adding a name that has an account
  kNoSuchAccount,   // changing or deleting a name without one
  kFileUnreadable,  // the file exists but cannot be read or is damaged
  kFileNotWritten,  // writing the file failed
  kHashFailed,      // no hash could be made (no memory for it)
};

// The outcome of a change, with the cause (file and system error, or what
// is wrong in the file) for the two file failures.
struct AccountOutcome {
  AccountChange change = AccountChange::kDone;
  std::string cause;
};

// The console's administrator accounts in the accounts file
// (kUserAccountsFileName beside the settings), an XML document of names and
// their argon2id hash strings, nothing else:
//
//   <users>
//       <user>
//           <name>admin</name>
//           <hash>$argon2id$v=19$m=65536,t=2,p=1$...$...</hash>
//       </user>
//   </users>
//
// The tool commands change it (Add, SetPassword, Remove), each reading the
// file afresh and writing it whole through WriteAtomically with mode 0600.
// The service never writes it, so the tool and a running service never race
// to write it.
//
// The console's three questions (HasAccounts, Verify, CredentialStamp) read
// the small file every time and parse it again only when its bytes changed:
// a read costs a few microseconds, catches every change (a size and time
// check could miss two writes within one clock tick), and needs no other
// call of the file seam. A missing file means no accounts. Any other file
// that cannot be read, or that is damaged (not the document above, a name
// or hash that is not valid, a name listed twice, larger than kMaxFileBytes)
// fails closed: HasAccounts is true, so every page asks for a sign-in, and
// Verify and CredentialStamp find nobody, so no sign-in succeeds and every
// session ends, until the file is mended. That is printed as one console
// line when it begins, and one when the file reads again.
//
// Threading: every operation may be called from any thread. m_mutex guards
// the parsed copy; password hashing and checks run outside it, the checks
// at most `checksAtOnce` at a time (argon2id takes its memory for each).
class UserAccountsFile : public UserAccounts {
 public:
  static constexpr std::size_t kMaxNameLength = 32;
  static constexpr std::size_t kMaxFileBytes = 256 * 1024;
  // Two checks at once: 128 MiB with the interactive costs, and the other
  // requests keep a processor of a two-core machine.
  static constexpr std::size_t kChecksAtOnce = 2;

  // "<folder>/qvrlbnusers.conf", whether or not `folder` ends in "/".
  static std::string PathIn(std::string_view folder);

  // Names are 1 to kMaxNameLength of A-Z a-z 0-9 . _ - (compared exactly).
  static bool IsValidName(std::string_view name);

  // `path`: the accounts file. `hasher` (not owned) makes and checks the
  // hashes; the console lines about a damaged file go to `log`. Both must
  // outlive the object.
  UserAccountsFile(FileSystem& files, std::string path, PasswordHasher& hasher,
                   std::ostream& log, std::size_t checksAtOnce = kChecksAtOnce);
  UserAccountsFile(const UserAccountsFile&) = delete;
  UserAccountsFile& operator=(const UserAccountsFile&) = delete;

  const std::string& Path() const { return m_path; }

  // One account as the file holds it.
  struct Account {
    std::string name;
    std::string hash;
  };

  bool HasAccounts() override;
  bool Verify(const std::string& name, std::string_view password) override;
  std::optional<std::string> CredentialStamp(const std::string& name) override;

  // The tool commands. A file that cannot be read or is damaged is never
  // written (kFileUnreadable), so no account in it is lost.
  AccountOutcome Add(const std::string& name, std::string_view password);
  AccountOutcome SetPassword(const std::string& name, std::string_view password);
  AccountOutcome Remove(const std::string& name);
  // The names in file order.
  AccountOutcome List(std::vector<std::string>* names);

  // Whether the stored hash of `name` was made with other costs than new
  // hashes get (SetPassword renews it). False without such an account.
  bool NeedsNewHash(const std::string& name);

 private:
  enum class FileState { kMissing, kRead, kDamaged };

  // Reads the file; the accounts into `accounts`, or false with the cause.
  bool ReadForChange(std::vector<Account>* accounts, AccountOutcome* failure);
  AccountOutcome Write(const std::vector<Account>& accounts);
  // Brings the parsed copy up to date with the file.
  void Refresh();
  // The hash a name without an account is checked against; made once.
  const std::string& DummyHash();
  std::string StampOf(const std::string& hash) const;

  FileSystem& m_files;
  const std::string m_path;
  PasswordHasher& m_hasher;
  std::ostream& m_log;  // written under m_mutex
  CountingGate m_checks;
  std::array<unsigned char, 32> m_stampKey{};  // random per process; constant

  std::once_flag m_dummyMade;
  std::string m_dummyHash;  // written once under m_dummyMade

  std::mutex m_mutex;  // guards everything below
  FileState m_state = FileState::kMissing;
  bool m_haveBytes = false;  // whether the last read succeeded
  std::string m_bytes;       // the bytes it brought
  std::string m_damage;    // why the file is damaged (kDamaged)
  std::vector<Account> m_accounts;  // kRead only
};

}  // namespace qv
