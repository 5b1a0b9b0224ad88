/*
 * Keeps the administrator accounts in a small XML file and answers sign-in questions from a cached
 * copy of it. Each question first runs Refresh, which reads the file again and replaces the cached
 * list and state under m_mutex when the bytes differ. Changes do not touch that cache: they read
 * the file into a list of their own through ReadForChange, alter it and write the whole file, so
 * the next Refresh picks the change up. Both paths parse with ParseAccounts, which refuses a whole
 * file for one bad entry, and a refused file counts as locked rather than as empty.
 */
#include "console/user_accounts_file.h"

#include <sodium.h>
#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/xml_nesting_depth.h"
#include "common/xml_parse_text.h"
#include "console/argon2id_hasher.h"

namespace qv {
namespace {

// The document nests three deep; anything far deeper is refused before
// TinyXML, which recurses per level, reads it.
constexpr int kMaxDepth = 8;
// crypto_pwhash_argon2id_STRBYTES less its terminating zero.
constexpr std::size_t kMaxHashLength = 127;
// What Verify checks a name without an account against.
constexpr char kDummyPassword[] = "no account has this password";

// sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
// failure, hence the test for 0 or more. The static makes it run once, even with several threads
// arriving together.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool IsNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// A hash as crypto_pwhash_argon2id_str writes it: the prefix, then the
// characters of its parameters and unpadded base64.
bool IsStorableHash(std::string_view hash) {
  // rfind with position 0 can match at the start alone, so this is a "starts with" test.
  if (hash.size() > kMaxHashLength || hash.rfind(Argon2idHasher::kPrefix, 0) != 0) return false;
  return std::all_of(hash.begin(), hash.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '$' || c == '=' || c == ',' || c == '+' || c == '/';
  });
}

// The text of `parent`'s only child element `name`, which holds nothing but
// text; nothing when there is not exactly one such element.
std::optional<std::string> OnlyText(const TiXmlElement& parent, const char* name) {
  const TiXmlElement* element = parent.FirstChildElement(name);
  // A second element of the same name makes the entry ambiguous, so it is refused instead of the
  // first one winning.
  if (element == nullptr || element->NextSiblingElement(name) != nullptr) return std::nullopt;
  const TiXmlNode* child = element->FirstChild();
  // An empty element yields empty text, not nullopt; the callers' checks on names and hashes then
  // refuse it.
  if (child == nullptr) return std::string();
  // Text split by a comment is refused too: "ad<!-- x -->min" would otherwise be read as "ad".
  if (child->ToText() == nullptr || child->NextSibling() != nullptr) return std::nullopt;
  return child->ValueStr();
}

// Whether every child of `element` is a comment or an element named in
// `allowed`.
bool HoldsOnly(const TiXmlNode& element, std::initializer_list<std::string_view> allowed) {
  for (const TiXmlNode* child = element.FirstChild(); child != nullptr;
       child = child->NextSibling()) {
    if (child->ToComment() != nullptr) continue;
    // Stray text fails here because it is no element. Indentation does no harm, since TinyXML
    // keeps no text node for blanks alone.
    if (child->ToElement() == nullptr ||
        std::find(allowed.begin(), allowed.end(), child->ValueStr()) == allowed.end()) {
      return false;
    }
  }
  return true;
}

// The accounts that `bytes` hold, or false with what is wrong in `damage`.
bool ReadAccounts(const std::string& bytes, std::vector<UserAccountsFile::Account>* accounts,
                  std::string* damage) {
  // Parse takes a zero-terminated string, so anything after a zero byte would be dropped without
  // an error.
  if (bytes.find('\0') != std::string::npos) {
    *damage = "it holds a zero byte";
    return false;
  }
  if (XmlNestingDepth(bytes, kMaxDepth) > kMaxDepth) {
    *damage = "elements nested deeper than " + std::to_string(kMaxDepth);
    return false;
  }
  TiXmlDocument document;
  // The temporary text lives until the end of this statement; that is enough, because TinyXML
  // copies what it keeps into its nodes.
  document.Parse(XmlParseText(bytes).c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) {
    *damage = std::string("not XML: ") + document.ErrorDesc() + " (line " +
              std::to_string(document.ErrorRow() + 1) + ")";
    return false;
  }
  const TiXmlElement* root = document.RootElement();
  // TinyXML accepts several top-level elements, so a second one has to be refused here or its
  // accounts would be ignored silently.
  if (root == nullptr || root->ValueStr() != "users" || root->NextSiblingElement() != nullptr) {
    *damage = "its document element is not users";
    return false;
  }
  if (!HoldsOnly(*root, {"user"})) {
    *damage = "users holds something other than user elements";
    return false;
  }
  int position = 0;
  for (const TiXmlElement* user = root->FirstChildElement("user"); user != nullptr;
       user = user->NextSiblingElement("user")) {
    ++position;
    const std::string which = "user " + std::to_string(position);
    const std::optional<std::string> name = OnlyText(*user, "name");
    const std::optional<std::string> hash = OnlyText(*user, "hash");
    if (!HoldsOnly(*user, {"name", "hash"}) || !name || !UserAccountsFile::IsValidName(*name)) {
      *damage = which + " has no valid name";
      return false;
    }
    // This comes after the name check so that the message can quote the name: a valid one has no
    // blanks or line breaks to upset the log.
    if (!hash || !IsStorableHash(*hash)) {
      *damage = which + " (" + *name + ") has no argon2id hash";
      return false;
    }
    // Find stops at the first match, so with a name listed twice Remove would erase one entry and
    // leave the other able to sign in.
    const bool listed = std::any_of(accounts->begin(), accounts->end(),
                                    [&](const auto& account) { return account.name == *name; });
    if (listed) {
      *damage = which + " (" + *name + ") is listed twice";
      return false;
    }
    accounts->push_back({*name, *hash});
  }
  return true;
}

// ReadAccounts, leaving `accounts` empty on failure: a damaged file holds
// no account that may sign in.
bool ParseAccounts(const std::string& bytes, std::vector<UserAccountsFile::Account>* accounts,
                   std::string* damage) {
  // ReadAccounts appends, and compares each name with what the list already holds. Entries left
  // from an earlier Refresh would make unchanged users look listed twice.
  accounts->clear();
  if (ReadAccounts(bytes, accounts, damage)) return true;
  // A fault in the third user leaves the first two in the list, so they have to go as well.
  accounts->clear();
  return false;
}

// Writes the form that ReadAccounts accepts; the two must change together. Comments in the file
// are not carried over, as the list holds just names and hashes.
std::string AccountsText(const std::vector<UserAccountsFile::Account>& accounts) {
  TiXmlDocument document;
  auto* root = new TiXmlElement("users");
  // LinkEndChild takes ownership, so every node made with new below is freed when the document
  // goes out of scope.
  document.LinkEndChild(root);
  for (const auto& account : accounts) {
    auto* user = new TiXmlElement("user");
    root->LinkEndChild(user);
    for (const auto& [element, text] :
         {std::pair{"name", &account.name}, std::pair{"hash", &account.hash}}) {
      auto* child = new TiXmlElement(element);
      child->LinkEndChild(new TiXmlText(*text));
      user->LinkEndChild(child);
    }
  }
  TiXmlPrinter printer;
  document.Accept(&printer);
  return printer.Str();
}

// The iterator points into the given list: for m_accounts, use it only while m_mutex is held, and
// look the name up again after the list is refilled. Case matters in the comparison.
std::vector<UserAccountsFile::Account>::iterator Find(
    std::vector<UserAccountsFile::Account>& accounts, const std::string& name) {
  return std::find_if(accounts.begin(), accounts.end(),
                      [&](const auto& account) { return account.name == name; });
}

}  // namespace

// "conf" and "conf/" give the same path; an empty folder gives the bare file name, relative to the
// working directory.
std::string UserAccountsFile::PathIn(std::string_view folder) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + kUserAccountsFileName;
}

// The test for an empty name is needed because all_of is true for an empty range. ReadAccounts
// applies this rule as well, so making it stricter turns existing files with such names into
// damaged ones.
bool UserAccountsFile::IsValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameLength &&
         std::all_of(name.begin(), name.end(), IsNameCharacter);
}

UserAccountsFile::UserAccountsFile(FileSystem& files, std::string path, PasswordHasher& hasher,
                                   std::ostream& log, std::size_t checksAtOnce)
    : m_files(files),
      m_path(std::move(path)),
      m_hasher(hasher),
      m_log(log),
      m_checks(checksAtOnce) {
  // The key has to stay the same for the life of the object, since a session's stamp is compared
  // with one computed later. SodiumReady comes first because libsodium must be initialised before
  // use.
  if (SodiumReady()) randombytes_buf(m_stampKey.data(), m_stampKey.size());
}

// Changes are found by comparing the full contents, not a time stamp, so two quick edits are not
// missed. The file is read before the lock is taken, so slow disk access does not hold up other
// threads.
void UserAccountsFile::Refresh() {
  std::string bytes;
  const FileStatus read = m_files.ReadRegularFile(m_path, kMaxFileBytes, &bytes);
  std::lock_guard<std::mutex> hold(m_mutex);
  // m_haveBytes tells an empty file from no successful read: in both cases m_bytes is empty, and
  // without the flag an empty file could pass as unchanged instead of being reported as damaged.
  if (read && m_haveBytes && bytes == m_bytes) return;
  const FileState before = m_state;
  m_haveBytes = read.IsOk();
  m_bytes = std::move(bytes);
  // A missing file simply means no accounts yet. Any other read error, such as denied permission,
  // must not look like that, so it counts as damage.
  if (!read && read.ErrorNumber() == ENOENT) {
    m_state = FileState::kMissing;
    m_accounts.clear();
  } else if (!read) {
    m_state = FileState::kDamaged;
    m_damage = read.Text();
    m_accounts.clear();
  } else {
    m_state = ParseAccounts(m_bytes, &m_accounts, &m_damage) ? FileState::kRead
                                                           : FileState::kDamaged;
  }
  // Logged on entering the damaged state only; this runs on every request, and ten requests
  // against one bad file should give one line.
  if (m_state == FileState::kDamaged && before != FileState::kDamaged) {
    m_log << "Accounts file " << m_path << " cannot be read (" << m_damage
          << "); until it is mended every console page asks for a sign-in and no sign-in "
             "succeeds\n";
    // Also reached when the damaged file has been deleted, which reports 0 accounts.
    m_log.flush();
  } else if (m_state != FileState::kDamaged && before == FileState::kDamaged) {
    m_log << "Accounts file " << m_path << " reads again: " << m_accounts.size()
          << (m_accounts.size() == 1 ? " account\n" : " accounts\n");
    m_log.flush();
  }
}

bool UserAccountsFile::HasAccounts() {
  Refresh();
  std::lock_guard<std::mutex> hold(m_mutex);
  // A damaged file has an empty list but still answers true; otherwise damage would look like a
  // console without accounts. A missing file, or one without users, answers false.
  return m_state == FileState::kDamaged || !m_accounts.empty();
}

bool UserAccountsFile::Verify(const std::string& name, std::string_view password) {
  Refresh();
  // The hash is copied out so that the slow check below runs without m_mutex; a Refresh in another
  // thread may replace m_accounts meanwhile.
  std::optional<std::string> stored;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    auto account = Find(m_accounts, name);
    if (account != m_accounts.end()) stored = account->hash;
  }
  // A name without an account costs one check as well, so that the time
  // a refusal takes does not tell which names have accounts.
  CountingGate::Pass pass(m_checks);
  const bool matches = m_hasher.Matches(stored ? *stored : DummyHash(), password);
  // The first half is essential: someone who typed the dummy password for an unknown name would
  // match the dummy hash.
  return stored.has_value() && matches;
}

// Made at first need, with call_once holding back concurrent callers until it is done. The string
// is not written again, so the reference can be read without a lock.
const std::string& UserAccountsFile::DummyHash() {
  std::call_once(m_dummyMade, [this] {
    m_dummyHash = m_hasher.Hash(kDummyPassword).value_or(std::string());
  });
  return m_dummyHash;
}

std::optional<std::string> UserAccountsFile::CredentialStamp(const std::string& name) {
  Refresh();
  std::lock_guard<std::mutex> hold(m_mutex);
  auto account = Find(m_accounts, name);
  // A damaged file empties the list, so every session's stamp fails to match until the file is
  // mended; the same hash then gives the same stamp again.
  if (account == m_accounts.end()) return std::nullopt;
  return StampOf(account->hash);
}

// A keyed BLAKE2b of the hash text: it changes with every new hash (each
// has a salt of its own) and tells nothing about the hash outside this
// process.
std::string UserAccountsFile::StampOf(const std::string& hash) const {
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(hash.data()),
                     hash.size(), m_stampKey.data(), m_stampKey.size());
  // Two hex digits a byte and the terminating zero: 2 * 16 + 1 = 33 characters.
  char text[2 * sizeof digest + 1];
  sodium_bin2hex(text, sizeof text, digest, sizeof digest);
  return text;
}

bool UserAccountsFile::NeedsNewHash(const std::string& name) {
  Refresh();
  std::string hash;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    auto account = Find(m_accounts, name);
    // No account means no hash to renew, so the answer is false rather than an error.
    if (account == m_accounts.end()) return false;
    hash = account->hash;
  }
  return m_hasher.NeedsRehash(hash);
}

bool UserAccountsFile::ReadForChange(std::vector<Account>* accounts, AccountOutcome* failure) {
  accounts->clear();
  std::string bytes;
  const FileStatus read = m_files.ReadRegularFile(m_path, kMaxFileBytes, &bytes);
  // A missing file is an empty list and a success, which lets the first Add create it. Other
  // failures stop the change, so an unreadable file is not overwritten with a shorter list.
  if (!read && read.ErrorNumber() == ENOENT) return true;
  std::string damage;
  if (!read) {
    damage = read.Text();
  } else if (ParseAccounts(bytes, accounts, &damage)) {
    return true;
  }
  *failure = {AccountChange::kFileUnreadable, damage};
  return false;
}

AccountOutcome UserAccountsFile::Write(const std::vector<Account>& accounts) {
  const std::string text = AccountsText(accounts);
  // The same limit applies when reading, so a larger file would be written once and then be
  // refused by every later read.
  if (text.size() > kMaxFileBytes) {
    return {AccountChange::kFileNotWritten,
            "it would be larger than " + std::to_string(kMaxFileBytes) + " bytes"};
  }
  const FileStatus written = m_files.WriteAtomically(m_path, text, kPrivateFileMode);
  if (!written) return {AccountChange::kFileNotWritten, written.Text()};
  return {};
}

AccountOutcome UserAccountsFile::Add(const std::string& name, std::string_view password) {
  std::vector<Account> accounts;
  AccountOutcome outcome;
  if (!ReadForChange(&accounts, &outcome)) return outcome;
  // Checked before hashing to spare the slow work for a name that is already taken.
  if (Find(accounts, name) != accounts.end()) return {AccountChange::kNameTaken, {}};
  std::optional<std::string> hash = m_hasher.Hash(password);
  if (!hash) return {AccountChange::kHashFailed, {}};
  // Read again after the slow hash, so that a change made meanwhile is kept.
  if (!ReadForChange(&accounts, &outcome)) return outcome;
  // The name may have been added during the hash; pushing it a second time would make the whole
  // file count as damaged.
  if (Find(accounts, name) != accounts.end()) return {AccountChange::kNameTaken, {}};
  accounts.push_back({name, std::move(*hash)});
  return Write(accounts);
}

AccountOutcome UserAccountsFile::SetPassword(const std::string& name, std::string_view password) {
  std::vector<Account> accounts;
  AccountOutcome outcome;
  if (!ReadForChange(&accounts, &outcome)) return outcome;
  if (Find(accounts, name) == accounts.end()) return {AccountChange::kNoSuchAccount, {}};
  std::optional<std::string> hash = m_hasher.Hash(password);
  if (!hash) return {AccountChange::kHashFailed, {}};
  if (!ReadForChange(&accounts, &outcome)) return outcome;
  // The list was refilled, so the account must be found anew. If it was removed during the hash,
  // the change fails instead of bringing it back.
  auto account = Find(accounts, name);
  if (account == accounts.end()) return {AccountChange::kNoSuchAccount, {}};
  // A new hash has a new salt, so even setting the same password again changes the stamp and ends
  // the account's sessions.
  account->hash = std::move(*hash);
  return Write(accounts);
}

AccountOutcome UserAccountsFile::Remove(const std::string& name) {
  std::vector<Account> accounts;
  AccountOutcome outcome;
  if (!ReadForChange(&accounts, &outcome)) return outcome;
  auto account = Find(accounts, name);
  if (account == accounts.end()) return {AccountChange::kNoSuchAccount, {}};
  // One read is enough here, as no slow hash comes between. Removing the last account leaves a
  // file with an empty users element, after which HasAccounts answers false.
  accounts.erase(account);
  return Write(accounts);
}

// Names come in file order. Damage goes back to the caller in the outcome, with the list left
// empty, and is not logged here.
AccountOutcome UserAccountsFile::List(std::vector<std::string>* names) {
  names->clear();
  std::vector<Account> accounts;
  AccountOutcome outcome;
  if (!ReadForChange(&accounts, &outcome)) return outcome;
  for (const Account& account : accounts) names->push_back(account.name);
  return {};
}

}  // namespace qv
