#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "console/user_accounts.h"

namespace qv {

// Accounts held in memory with their passwords in the clear, for tests of
// the console's access rules: no hashing, and a count of the checks made.
//
// Threading: any thread.
class FakeUserAccounts : public UserAccounts {
 public:
  void Set(const std::string& name, const std::string& password) {
    std::lock_guard<std::mutex> hold(m_mutex);
    Account& account = m_accounts[name];
    account.password = password;
    ++account.generation;
  }
  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_accounts.erase(name);
  }
  int Checks() const { return m_checks.load(); }
  // Runs inside every check, without the lock (a test holds checks there).
  std::function<void()> duringVerify;

  bool HasAccounts() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    return !m_accounts.empty();
  }
  bool Verify(const std::string& name, std::string_view password) override {
    ++m_checks;
    if (duringVerify) duringVerify();
    std::lock_guard<std::mutex> hold(m_mutex);
    auto found = m_accounts.find(name);
    return found != m_accounts.end() && found->second.password == password;
  }
  std::optional<std::string> CredentialStamp(const std::string& name) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    auto found = m_accounts.find(name);
    if (found == m_accounts.end()) return std::nullopt;
    return name + "#" + std::to_string(found->second.generation);
  }

 private:
  struct Account {
    std::string password;
    int generation = 0;
  };
  std::mutex m_mutex;
  std::map<std::string, Account> m_accounts;  // guarded by m_mutex
  std::atomic<int> m_checks{0};
};

}  // namespace qv
