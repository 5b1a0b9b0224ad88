// The accounts file reader on any file content: a file that does not read
// as accounts keeps the console locked (accounts count as existing, nobody
// is found), every name it lists is a valid one, and an account reported as
// added is then listed and checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "console/argon2id_hasher.h"
#include "console/user_accounts_file.h"
#include "testing/memory_file_system.h"

namespace {

// Hashes of the right form without argon2id's cost: the password in hex.
class FakeHasher : public qv::PasswordHasher {
 public:
  std::optional<std::string> Hash(std::string_view password) override {
    std::string text = std::string(qv::Argon2idHasher::kPrefix) + "v=19$m=8,t=1,p=1$c2FsdA$";
    for (unsigned char c : password) {
      text += "0123456789abcdef"[c >> 4];
      text += "0123456789abcdef"[c & 15];
    }
    return text;
  }
  bool Matches(const std::string& stored, std::string_view password) override {
    return Hash(password) == stored;
  }
  bool NeedsRehash(const std::string&) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "/etc/qv/qvrlbnusers.conf";
  qv::MemoryFileSystem files;
  files.AddFile(path, std::string(reinterpret_cast<const char*>(data), size));
  FakeHasher hasher;
  std::ostringstream log;
  qv::UserAccountsFile accounts(files, path, hasher, log);
  std::vector<std::string> names;
  const bool readable = accounts.List(&names).change == qv::AccountChange::kDone;
  if (!readable && (!accounts.HasAccounts() || accounts.CredentialStamp("admin"))) std::abort();
  if (readable && accounts.HasAccounts() != !names.empty()) std::abort();
  for (const std::string& name : names) {
    if (!qv::UserAccountsFile::IsValidName(name)) std::abort();
  }
  if (accounts.Add("fuzz", "pw").change == qv::AccountChange::kDone) {
    names.clear();
    if (accounts.List(&names).change != qv::AccountChange::kDone ||
        std::find(names.begin(), names.end(), "fuzz") == names.end() ||
        !accounts.Verify("fuzz", "pw")) {
      std::abort();
    }
  }
  return 0;
}
