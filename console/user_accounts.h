#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace qv {

// The console's administrator accounts, kept in the accounts file beside the
// settings (kUserAccountsFileName). Each password is stored only as its
// argon2id hash string.
//
// The console asks three things of it on every request that needs a
// signed-in administrator; a changed file is seen without a restart.
//
// Threading: every call may come from any thread; the object locks itself,
// and a password check runs outside that lock.
class UserAccounts {
 public:
  virtual ~UserAccounts() = default;

  // True when at least one account exists.
  virtual bool HasAccounts() = 0;

  // Whether `password` is the password of account `name`. Slow on purpose
  // (argon2id) and run only a few at a time; a name without an account takes
  // as long as a wrong password.
  virtual bool Verify(const std::string& name, std::string_view password) = 0;

  // A value that stays the same while account `name` keeps its password and
  // changes when the password is changed; nullopt once the account is gone.
  // A session remembers it at sign-in and ends when it no longer matches.
  // Never shown anywhere.
  virtual std::optional<std::string> CredentialStamp(const std::string& name) = 0;
};

inline constexpr char kUserAccountsFileName[] = "qvrlbnusers.conf";

}  // namespace qv
