#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

#include "console/user_accounts_file.h"
#include "platform/password_input.h"

namespace qv {

// The tool commands that manage the console's accounts: -adduser,
// -passwd, -deluser and -listusers. A new password is typed twice at the
// terminal without echo, or given as one line of standard input when that
// is no terminal (scripts). What a command did goes to `out`, what stopped
// it to `err`; each returns the exit code, 0 or 1. No password is ever
// printed.
//
// Threading: one thread.
class AccountTool {
 public:
  // The longest password taken (argon2id would take any length; this keeps
  // a pasted file from being taken as one).
  static constexpr std::size_t kMaxPasswordBytes = 1024;

  AccountTool(UserAccountsFile& accounts, PasswordInput& input, std::ostream& out,
              std::ostream& err);

  int Add(const std::string& name);
  int ChangePassword(const std::string& name);
  int Delete(const std::string& name);
  int List();

 private:
  // Reads a new password and stores it for `name`, a new account or (when
  // `mustExist`) an existing one; prints `done` when it is stored.
  int StoreNewPassword(const std::string& name, bool mustExist, const std::string& done);
  // Reads the new password into `password`; false after saying why not.
  bool ReadNewPassword(std::string* password);
  // Whether `name` is valid and has (or has not) an account; false after
  // saying why not.
  bool CheckName(const std::string& name, bool mustExist);
  // 0 for a change done, else 1 after saying why it failed.
  int Report(const AccountOutcome& outcome, const std::string& name);
  int Fail(const std::string& line);

  UserAccountsFile& m_accounts;
  PasswordInput& m_input;
  std::ostream& m_out;
  std::ostream& m_err;
};

}  // namespace qv
