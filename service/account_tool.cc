/*
 * Carries out the account commands: add a user, change a password, delete, list. Adding and
 * changing share one path that checks the name, reads the password, stores it and then prints the
 * success line. Results go to the output stream and failures to the error stream, and each command
 * returns 0 or 1.
 */
#include "service/account_tool.h"

#include <sodium.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace qv {
namespace {

// A password read from the user, wiped (its whole buffer) when it goes.
class PasswordText {
 public:
  PasswordText() = default;
  // Capacity rather than size, so that characters left behind the end of a shortened string are
  // wiped too.
  ~PasswordText() { sodium_memzero(text.data(), text.capacity()); }
  PasswordText(const PasswordText&) = delete;
  PasswordText& operator=(const PasswordText&) = delete;

  std::string text;
};

}  // namespace

AccountTool::AccountTool(UserAccountsFile& accounts, PasswordInput& input, std::ostream& out,
                         std::ostream& err)
    : m_accounts(accounts), m_input(input), m_out(out), m_err(err) {}

// Returns 1 so that a caller can print and fail in one statement.
int AccountTool::Fail(const std::string& line) {
  m_err << line << '\n';
  m_err.flush();
  return 1;
}

// Prints the reason itself when it returns false. It runs before the password is asked for, so
// nobody types one for a name that cannot be used.
bool AccountTool::CheckName(const std::string& name, bool mustExist) {
  if (!UserAccountsFile::IsValidName(name)) {
    Fail("Invalid user name: a name is 1 to " +
         std::to_string(UserAccountsFile::kMaxNameLength) +
         " characters, each one of A-Z a-z 0-9 . _ -");
    return false;
  }
  std::vector<std::string> names;
  const AccountOutcome listed = m_accounts.List(&names);
  if (listed.change != AccountChange::kDone) {
    Report(listed, name);
    return false;
  }
  const bool exists = std::find(names.begin(), names.end(), name) != names.end();
  if (exists && !mustExist) {
    Fail("User " + name + " exists already.");
    return false;
  }
  if (!exists && mustExist) {
    Fail("User " + name + " does not exist.");
    return false;
  }
  return true;
}

// At a terminal the password is read hidden and twice; from other input it is a single line, with
// nothing to repeat. False means the reason has been printed.
bool AccountTool::ReadNewPassword(std::string* password) {
  std::string cause;
  const bool terminal = m_input.IsTerminal();
  const bool read = terminal
                        ? m_input.ReadHidden("Password: ", kMaxPasswordBytes, password, &cause)
                        : m_input.ReadLine(kMaxPasswordBytes, password, &cause);
  if (!read) {
    Fail("The password could not be read: " + cause);
    return false;
  }
  if (password->empty()) {
    Fail("The password is empty.");
    return false;
  }
  // The limit counts bytes, not characters: in UTF-8 an accented letter takes two or more.
  if (password->size() > kMaxPasswordBytes) {
    Fail("The password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes.");
    return false;
  }
  if (!terminal) return true;
  // Held in a PasswordText so that the repeat is wiped on each way out below.
  PasswordText again;
  if (!m_input.ReadHidden("Repeat password: ", kMaxPasswordBytes, &again.text, &cause)) {
    Fail("The password could not be read: " + cause);
    return false;
  }
  if (again.text != *password) {
    Fail("The passwords do not match.");
    return false;
  }
  return true;
}

// Turns an outcome of the accounts file into a message and a return value; kDone prints nothing,
// since the success line is the command's own.
int AccountTool::Report(const AccountOutcome& outcome, const std::string& name) {
  const std::string& path = m_accounts.Path();
  switch (outcome.change) {
    case AccountChange::kDone:
      return 0;
    case AccountChange::kNameTaken:
      return Fail("User " + name + " exists already.");
    case AccountChange::kNoSuchAccount:
      return Fail("User " + name + " does not exist.");
    case AccountChange::kFileUnreadable:
      return Fail("Accounts file " + path + " cannot be read (" + outcome.cause +
                  "); nothing was changed.");
    case AccountChange::kFileNotWritten:
      return Fail("Accounts file " + path + " could not be written: " + outcome.cause);
    case AccountChange::kHashFailed:
      return Fail("The password could not be hashed (not enough memory).");
  }
  // Reached only by a value that no case names; it counts as a failure.
  return 1;
}

// `mustExist` decides both what CheckName demands and which call stores the password: true changes
// an existing account, false adds a new one.
int AccountTool::StoreNewPassword(const std::string& name, bool mustExist,
                                  const std::string& done) {
  if (!CheckName(name, mustExist)) return 1;
  PasswordText password;
  if (!ReadNewPassword(&password.text)) return 1;
  const AccountOutcome outcome = mustExist ? m_accounts.SetPassword(name, password.text)
                                           : m_accounts.Add(name, password.text);
  // The accounts file can still answer that the name is taken or gone, although CheckName looked
  // earlier, so this outcome is reported as well.
  if (Report(outcome, name) != 0) return 1;
  m_out << done << '\n';
  m_out.flush();
  return 0;
}

int AccountTool::Add(const std::string& name) {
  return StoreNewPassword(name, false, "User " + name + " added.");
}

int AccountTool::ChangePassword(const std::string& name) {
  return StoreNewPassword(name, true, "Password of user " + name + " changed.");
}

int AccountTool::Delete(const std::string& name) {
  if (!CheckName(name, true)) return 1;
  if (Report(m_accounts.Remove(name), name) != 0) return 1;
  m_out << "User " << name << " deleted.\n";
  std::vector<std::string> names;
  // The deletion is already done here, so a list that cannot be read only leaves the notice out
  // and the command still succeeds.
  if (m_accounts.List(&names).change == AccountChange::kDone && names.empty()) {
    m_out << "No user is left: the console needs no sign-in, and takes changes only from "
             "this host.\n";
  }
  m_out.flush();
  return 0;
}

int AccountTool::List() {
  std::vector<std::string> names;
  const AccountOutcome listed = m_accounts.List(&names);
  if (listed.change == AccountChange::kFileUnreadable) {
    return Fail("Accounts file " + m_accounts.Path() + " cannot be read (" + listed.cause + ").");
  }
  for (const std::string& name : names) m_out << name << '\n';
  m_out.flush();
  if (names.empty()) {
    // Goes to the error stream so that the output holds names only, one a line, and is empty when
    // there are none. Having no users is not a failure.
    m_err << "No users.\n";
    m_err.flush();
  }
  return 0;
}

}  // namespace qv
